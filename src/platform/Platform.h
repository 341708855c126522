#pragma once

#include <memory>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/Photos.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The process-wide services the core reaches its platform through. A host installs the real
// ones at start; each test installs its own fakes (and restores the previous set afterwards).
struct Platform {
  std::shared_ptr<Dispatch> dispatch;
  std::shared_ptr<URLSessionService> urlSessions;
  std::shared_ptr<FileManager> fileManager;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<PhotoLibrary> photos;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<LogSink> log;

  // The installed services. The returned object stays valid while the caller holds it, even if
  // another set is installed meanwhile.
  static std::shared_ptr<const Platform> current();
  // Installs `platform` and yields the set it replaced.
  static std::shared_ptr<const Platform> install(std::shared_ptr<const Platform> platform);
};

// Installs a platform for the life of a scope, then puts the previous one back.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform platform)
      : previous_(Platform::install(std::make_shared<const Platform>(std::move(platform)))) {}
  ~ScopedPlatform() { Platform::install(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::shared_ptr<const Platform> previous_;
};

}  // namespace nuvrel
