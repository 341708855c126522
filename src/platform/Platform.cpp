#include "platform/Platform.h"

#include <mutex>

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

}  // namespace nuvrel
