// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <memory>

#include "fakes/CapturedLog.h"
#include "fakes/ManualDispatcher.h"
#include "fakes/ScriptedURLSessionService.h"
#include "fakes/SettableClock.h"
#include "platform/Platform.h"

namespace nuvrel {

// A platform of fakes for one test, installed for the object's life (the previous platform is
// put back afterwards, and the temporary folder removed):
//  - a SettableClock and, unless another Dispatch is given, a ManualDispatcher on it;
//  - a ScriptedURLSessionService whose downloaded files go to `transferDirectory`;
//  - a LocalFileManager on `documentsDirectory`, in a fresh temporary folder (not yet made);
//  - a FixedBundle "org.nuvrel.tests", a CapturedLog, and a FakePhotoLibrary; no journal.
// Fields may be replaced (a photo library, another bundle or file manager); `install()` then
// puts the changed set in place.
class FakePlatform {
 public:
  static constexpr const char* kBundleIdentifier = "org.nuvrel.tests";

  // `dispatch`: queues to use in place of the ManualDispatcher (e.g. real threads).
  explicit FakePlatform(std::shared_ptr<Dispatch> dispatch = nullptr);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  void install();
  // The fake's services, with those set in `replacements` in their place: a complete set for a
  // test that brings a service or two of its own.
  Platform platform(Platform replacements = {}) const;

  std::filesystem::path root;
  std::filesystem::path documentsDirectory;
  std::filesystem::path transferDirectory;

  std::shared_ptr<SettableClock> clock;
  std::shared_ptr<ManualDispatcher> dispatcher;  // null when another Dispatch was given
  std::shared_ptr<Dispatch> dispatch;
  std::shared_ptr<ScriptedURLSessionService> sessions;
  std::shared_ptr<FileManager> fileManager;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<CapturedLog> log;
  std::shared_ptr<PhotoLibrary> photos;
  std::shared_ptr<DownloadJournal> journal;  // none unless a test sets one
  std::shared_ptr<Thumbnailer> thumbnailer;  // none unless a test sets one
  std::shared_ptr<StreamRemuxer> streamRemuxer;  // none unless a test sets one
  std::shared_ptr<StreamCipher> streamCipher;    // none unless a test sets one

 private:
  std::unique_ptr<ScopedPlatform> scope_;
};

}  // namespace nuvrel
