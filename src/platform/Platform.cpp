// SPDX-License-Identifier: MIT
#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace nuvrel {
namespace {

std::mutex& platformMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null while the platform is stopped.
std::shared_ptr<const Platform>& installedPlatform() {
  static std::shared_ptr<const Platform> platform;
  return platform;
}

}  // namespace

std::string Platform::missingServices() const {
  const std::pair<bool, const char*> services[] = {
      {dispatch != nullptr, "dispatch"}, {urlSessions != nullptr, "urlSessions"},
      {fileManager != nullptr, "fileManager"}, {bundle != nullptr, "bundle"},
      {photos != nullptr, "photos"}, {clock != nullptr, "clock"}, {log != nullptr, "log"},
  };
  std::string missing;
  for (const auto& [present, name] : services) {
    if (present) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

std::shared_ptr<const Platform> Platform::current() {
  std::lock_guard<std::mutex> lock(platformMutex());
  return installedPlatform();
}

std::shared_ptr<const Platform> Platform::install(std::shared_ptr<const Platform> platform) {
  // The core relies on every service being there; a set that lacks one is a fault of the code
  // that built it, caught here rather than wherever the core first reaches for the service.
  const std::string missing = platform ? platform->missingServices() : "every service";
  if (!missing.empty()) {
    std::fprintf(stderr, "Platform::install: the platform lacks %s\n", missing.c_str());
    std::abort();
  }
  std::lock_guard<std::mutex> lock(platformMutex());
  return std::exchange(installedPlatform(), std::move(platform));
}

std::shared_ptr<const Platform> Platform::shutdown() {
  std::lock_guard<std::mutex> lock(platformMutex());
  return std::exchange(installedPlatform(), nullptr);
}

void Platform::restore(std::shared_ptr<const Platform> previous) {
  if (previous) {
    install(std::move(previous));
  } else {
    shutdown();
  }
}

}  // namespace nuvrel
