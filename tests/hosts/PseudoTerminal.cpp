// SPDX-License-Identifier: MIT
#include "hosts/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {

// Plays the person's side of a terminal through the controller end of a POSIX pseudo-terminal,
// which the object owns from construction to destruction. The device has to be granted and
// unlocked before a child can open it by the stored path. O_NOCTTY keeps the terminal from
// becoming the test's own controlling terminal, and O_CLOEXEC keeps the controller out of programs
// the test executes. Both reading methods share buffered_, so output that arrives behind a matched
// text goes to the next read of either kind.
PseudoTerminal::PseudoTerminal() {
  controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
    // Copied before close(), which may change errno.
    std::string reason = std::strerror(errno);
    if (controller_ >= 0) ::close(controller_);
    throw std::runtime_error("cannot make a pseudo-terminal: " + reason);
  }
  char name[128];
  if (::ptsname_r(controller_, name, sizeof name) != 0) {
    ::close(controller_);
    throw std::runtime_error("cannot name the pseudo-terminal's device");
  }
  devicePath_ = name;
  resize(24, 80);
}

PseudoTerminal::~PseudoTerminal() { ::close(controller_); }

std::string PseudoTerminal::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searched before the clock is looked at, so text already buffered is found even with no time
    // left. With "ab> cd" buffered, a search for "> " returns "ab> " and leaves "cd".
    if (auto found = buffered_.find(text); found != std::string::npos) {
      std::string read = buffered_.substr(0, found + text.size());
      buffered_.erase(0, found + text.size());
      return read;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the terminal never showed \"" + text + "\"; it showed: " + buffered_);
    pollfd entry{controller_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the deadline check throws.
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(controller_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // EIO once no process holds the device any more.
    if (got <= 0) throw std::runtime_error("the terminal closed before showing \"" + text + "\": " + buffered_);
    // Appended and searched as a whole, so a text split between two reads is still found.
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<std::string> PseudoTerminal::read(std::chrono::milliseconds timeout) {
  // Output left over by readUntil comes first, without waiting, which keeps it in order.
  if (!buffered_.empty()) return std::exchange(buffered_, {});
  for (;;) {
    pollfd entry{controller_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::string();
    char chunk[4096];
    ssize_t got = ::read(controller_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // EIO once no process holds the device
    return std::string(chunk, static_cast<size_t>(got));
  }
}

void PseudoTerminal::resize(int rows, int columns) {
  // Zeroed so that the pixel sizes, which are not set here, hold no stray values.
  winsize size = {};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(controller_, TIOCSWINSZ, &size) != 0) {
    throw std::runtime_error(std::string("cannot resize the terminal: ") + std::strerror(errno));
  }
}

void PseudoTerminal::type(const std::string& text) {
  if (!FileDescriptorIO::writeAll(controller_, text)) {
    throw std::runtime_error(std::string("cannot type at the terminal: ") + std::strerror(errno));
  }
}

}  // namespace nuvrel
