#include "platform/Platform.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace nuvrel {
namespace {

std::mutex& platformMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Platform>& installedPlatform() {
  static std::shared_ptr<const Platform> platform = std::make_shared<const Platform>();
  return platform;
}

}  // namespace

std::shared_ptr<const Platform> Platform::current() {
  std::lock_guard<std::mutex> lock(platformMutex());
  return installedPlatform();
}

std::shared_ptr<const Platform> Platform::install(std::shared_ptr<const Platform> platform) {
  std::lock_guard<std::mutex> lock(platformMutex());
  auto previous = installedPlatform();
  installedPlatform() = platform ? std::move(platform) : std::make_shared<const Platform>();
  return previous;
}

void FileDescriptorLogSink::writeLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void logLine(std::string_view line) {
  auto platform = Platform::current();
  if (platform->log) platform->log->writeLine(line);
}

}  // namespace nuvrel
