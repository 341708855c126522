// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/DownloadJournal.h"
#include "platform/FileManager.h"
#include "platform/Log.h"
#include "platform/LogSink.h"
#include "platform/Photos.h"
#include "platform/StreamCipher.h"
#include "platform/StreamRemuxer.h"
#include "platform/Thumbnailer.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The process-wide services the core reaches its platform through. A host installs the real
// ones at start and shuts them down at its end; each test installs its own fakes (and puts the
// previous state back afterwards). A set is installed whole: every service is present (the
// journal, the stream remuxer and the stream cipher are optional).
//
// The platform is either running (a set is installed) or stopped (before the first install,
// and after shutdown). Work that a queue can still run after a host has shut down (a progress
// pass, the answer to a permission request) finds current() null and ends without it.
struct Platform {
  std::shared_ptr<Dispatch> dispatch;
  std::shared_ptr<URLSessionService> urlSessions;
  std::shared_ptr<FileManager> fileManager;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<PhotoLibrary> photos;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<LogSink> log;
  // The app's journal of downloads; may be absent (nothing is recorded, nothing taken back).
  std::shared_ptr<DownloadJournal> journal;
  // Joins a downloaded stream's segments into one MP4; may be absent (a stream then fails with a
  // reason that says streams cannot be saved here).
  std::shared_ptr<StreamRemuxer> streamRemuxer;
  // Makes a saved video's thumbnails after its end was told; may be absent (none are made).
  std::shared_ptr<Thumbnailer> thumbnailer;
  // Decrypts the segments of an encrypted stream; may be absent (an encrypted stream then fails
  // with a reason that says it cannot be decrypted here).
  std::shared_ptr<StreamCipher> streamCipher;

  // The names of the services this set lacks, comma-separated; empty when it is complete.
  std::string missingServices() const;

  // The installed services, every one present; null while the platform is stopped. The returned
  // object stays valid while the caller holds it, even if the platform changes meanwhile.
  static std::shared_ptr<const Platform> current();
  // Installs `platform` and yields the set it replaced (null when the platform was stopped).
  // Installing an incomplete set is a programming error: the process aborts with a message that
  // names the missing services.
  static std::shared_ptr<const Platform> install(std::shared_ptr<const Platform> platform);
  // Stops the platform and yields the set that was installed (null when it was stopped already).
  static std::shared_ptr<const Platform> shutdown();
  // Puts back a state that install or shutdown yielded: installs `previous`, or stops the
  // platform when it is null.
  static void restore(std::shared_ptr<const Platform> previous);
};

// Installs a platform for the life of a scope, then puts the previous state back.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform platform)
      : previous_(Platform::install(std::make_shared<const Platform>(std::move(platform)))) {}
  ~ScopedPlatform() { Platform::restore(std::move(previous_)); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::shared_ptr<const Platform> previous_;
};

}  // namespace nuvrel
