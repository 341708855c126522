// SPDX-License-Identifier: MIT
#include "support/RawLoopbackServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace nuvrel {
namespace {

// Answers each connection on a plain TCP socket with exactly the bytes a test scripted, then
// closes, resets or holds it. An accept thread starts one thread per connection, which reads a
// request head, records it by path and sends the script. mutex_ guards the tables and the thread
// list. Waits for input also poll a pipe that stop() writes to, so threads blocked there end.
void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. send may take just part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The path of a request line ("GET /a?b HTTP/1.1" gives "/a").
std::string requestPath(const std::string& request) {
  size_t start = request.find(' ');
  if (start == std::string::npos) return "";
  size_t end = request.find_first_of(" ?", start + 1);
  if (end == std::string::npos) return "";
  return request.substr(start + 1, end - start - 1);
}

}  // namespace

RawLoopbackServer::RawLoopbackServer() = default;

RawLoopbackServer::~RawLoopbackServer() { stop(); }

void RawLoopbackServer::start() {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the raw test server could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void RawLoopbackServer::stop() {
  // Returns if the accept thread is not running, so a second stop() does not close the descriptors
  // again.
  if (!acceptThread_.joinable()) return;
  char byte = 1;
  // The pipe stays readable from now on: every wait below wakes and ends.
  (void)!::write(wakeFds_[1], &byte, 1);
  // Joined first, so no connection can be added after the list is taken below.
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it, because a connection thread needs mutex_ to
    // record its request.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = wakeFds_[0] = wakeFds_[1] = -1;
}

std::string RawLoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawLoopbackServer::respond(const std::string& path, std::string bytes, Ending ending) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[path] = Script{std::move(bytes), ending};
}

void RawLoopbackServer::respondWith(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[path] = std::move(responder);
}

std::vector<std::string> RawLoopbackServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = heads_.find(path);
  return it == heads_.end() ? std::vector<std::string>{} : it->second;
}

int RawLoopbackServer::requestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

bool RawLoopbackServer::waitReadable(int fd, int timeoutMs) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe wins: once stop() has written, this is false even if fd has data. A timeout or
    // a poll error gives false too.
    return n > 0 && (fds[1].revents & POLLIN) == 0;
  }
}

void RawLoopbackServer::acceptLoop() {
  while (waitReadable(listenFd_, -1)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void RawLoopbackServer::serveConnection(int fd) {
  std::string request;
  char buffer[4096];
  // The head may arrive in several pieces, so the search covers all that was received. A request
  // body is not waited for.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(fd, -1)) {
      ::close(fd);
      return;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string path = requestPath(request);
  Script script{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Ending::close};
  Responder responder;
  int number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers start at 1 for each path and are taken under the lock, so simultaneous requests get
    // different ones.
    number = ++counts_[path];
    // The + 2 keeps the line break of the last header and drops the blank line.
    heads_[path].push_back(request.substr(0, request.find("\r\n\r\n") + 2));
    auto it = scripts_.find(path);
    if (it != scripts_.end()) script = it->second;
    auto made = responders_.find(path);
    if (made != responders_.end()) responder = made->second;
  }
  // A responder wins over a script for the same path. It runs without the lock, so it may call
  // methods that take mutex_.
  if (responder) script = responder(request.substr(0, request.find("\r\n\r\n") + 2), number);
  sendAll(fd, script.bytes);
  switch (script.ending) {
    case Ending::close:
      break;
    case Ending::reset: {
      // Give the client a moment to read what was sent: a reset drops unread data.
      waitReadable(fd, 100);
      // Lingering for zero seconds makes the close below send a reset instead of an orderly end.
      linger option{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
      break;
    }
    case Ending::hold:
      // Discards whatever the client sends until it closes or stop() wakes the wait.
      while (waitReadable(fd, -1) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      break;
  }
  ::close(fd);
}

}  // namespace nuvrel
