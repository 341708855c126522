// SPDX-License-Identifier: MIT
#include "support/ClosedLoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nuvrel {
namespace {

// Gets a loopback port with no listener: binds a socket to port 0 so the system picks a number,
// reads it back, closes the socket, then connects to see the refusal. Another process can take the
// port between these steps, so closedLoopbackPort repeats the pair up to 20 times before it
// throws.
int boundThenClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool refused(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Success or another error rejects the port. errno is read here because the close below may
  // overwrite it.
  bool result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return result;
}

}  // namespace

int closedLoopbackPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int port = boundThenClosedPort();
    if (port > 0 && refused(port)) return port;
  }
  throw std::runtime_error("found no closed loopback port");
}

}  // namespace nuvrel
