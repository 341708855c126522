// SPDX-License-Identifier: MIT
#include "fakes/FakePlatform.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "fakes/FakePhotoLibrary.h"
#include "platform/Bundle.h"
#include "platform/fs/LocalFileManager.h"

namespace nuvrel {
namespace {

// Builds one test's set of fakes around a fresh temporary folder and makes it the installed
// platform. The constructor creates the folder, then the services that depend on its paths and on
// the shared clock, and ends with `install()`. `install()` takes its set from `platform()`, so a
// field changed later takes effect only after another `install()`. The destructor undoes both
// steps.
std::filesystem::path makeTemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nuvrel-test-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return std::filesystem::path(buffer.data());
}

}  // namespace

FakePlatform::FakePlatform(std::shared_ptr<Dispatch> otherDispatch)
    : root(makeTemporaryFolder()),
      documentsDirectory(root / "Documents"),
      transferDirectory(root / "transfers"),
      clock(std::make_shared<SettableClock>()),
      bundle(std::make_shared<FixedBundle>(kBundleIdentifier)),
      log(std::make_shared<CapturedLog>()) {
  std::filesystem::create_directories(transferDirectory);
  if (otherDispatch) {
    dispatch = std::move(otherDispatch);
  } else {
    // Shares `clock`, so moving virtual time is seen by delayed items and by code reading the
    // platform's clock alike.
    dispatcher = std::make_shared<ManualDispatcher>(clock);
    dispatch = dispatcher;
  }
  sessions = std::make_shared<ScriptedURLSessionService>(transferDirectory);
  fileManager = std::make_shared<LocalFileManager>(documentsDirectory);
  photos = std::make_shared<FakePhotoLibrary>();
  install();
}

FakePlatform::~FakePlatform() {
  // The installed platform goes first, while the folder its services point into still exists.
  scope_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

Platform FakePlatform::platform(Platform replacements) const {
  // A null replacement means "use the fake's own"; when both are null, as for `journal` by
  // default, the service stays null.
  auto either = [](auto replacement, auto own) { return replacement ? replacement : own; };
  Platform platform;
  platform.dispatch = either(replacements.dispatch, dispatch);
  platform.urlSessions = either(replacements.urlSessions, std::static_pointer_cast<URLSessionService>(sessions));
  platform.fileManager = either(replacements.fileManager, fileManager);
  platform.bundle = either(replacements.bundle, bundle);
  platform.photos = either(replacements.photos, photos);
  platform.clock = either(replacements.clock, std::static_pointer_cast<Clock>(clock));
  platform.log = either(replacements.log, std::static_pointer_cast<LogSink>(log));
  platform.journal = either(replacements.journal, journal);
  platform.thumbnailer = either(replacements.thumbnailer, thumbnailer);
  platform.streamRemuxer = either(replacements.streamRemuxer, streamRemuxer);
  platform.streamCipher = either(replacements.streamCipher, streamCipher);
  return platform;
}

void FakePlatform::install() {
  // Ends the old scope before the new one starts; plain assignment would build the new scope first
  // and then let the old one put its predecessor back over it.
  scope_.reset();
  scope_ = std::make_unique<ScopedPlatform>(platform());
}

}  // namespace nuvrel
