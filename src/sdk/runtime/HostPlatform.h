// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Dispatch.h"
#include "platform/LogSink.h"
#include "platform/Photos.h"
#include "platform/Platform.h"

namespace nuvrel {

class CurlURLSessionService;
class LogDownloadJournal;
class ThreadGroup;

// The answer a permission request of the photo library gets in a host: a fixed one, or `ask`,
// which hands the question to the host's prompt (a terminal question, a dialog).
enum class PhotosAccess { authorized, denied, restricted, limited, ask };

// The real platform of a host process: thread dispatch around the host's main queue, the local
// file manager, the curl transfer service, the SQLite photo library, the bundle, the system clock
// and the host's log sink. Building it installs it as the current platform; it stays installed
// until the object is destroyed, when the previous state is put back (in a host process: the
// platform is shut down) and the transfers still under way end (their bodies removed), whoever
// still holds the platform. The platform's threads end once the last holders of its queues have
// let them go: its owner waits for that with threads()->joinAll() (ThreadGroup). Used by nuvrel-host, nuvrel and the in-process host behind libnuvrel
// (EmbeddedHost), through which nuvrel-shell and every other app reach it.
//
// Where things live:
//   data dir        --data-dir DIR, else $XDG_DATA_HOME/<bundle id> (~/.local/share when unset)
//   documents       <data dir>/Documents
//   transfers       <data dir>/Transfers   (the transfer service's temporary files)
//   journal         <data dir>/Journal   (the downloads a later process can take back)
//   photo library   --library DIR, else $NUVREL_PHOTO_LIBRARY, else $XDG_DATA_HOME/nuvrel/PhotoLibrary
//                   (the host's data home inside a Flatpak sandbox; there the library is wrapped in
//                   a SandboxedPhotoLibrary, which names a missing permission in its failures)
class HostPlatform {
 public:
  // Asks the user whether the app `bundleId` may add to the photo library and calls `answer`
  // once, from any thread, before returning or later. It is called on the library's request
  // thread (never the main thread), which waits for the answer. The library stores the answer
  // for the app, except notDetermined: the answer when nobody could be asked, which refuses
  // that request alone.
  using PermissionAnswer = std::function<void(PhotoAuthorizationStatus)>;
  using PermissionPrompt = std::function<void(const std::string& bundleId, PermissionAnswer answer)>;

  static constexpr const char* kDefaultBundleId = "org.nuvrel.host";
  static constexpr int kDefaultRetries = 3;
  static constexpr int kMaximumRetries = 100;
  // Enough to fill a fast link with large files, few enough that a host stays small.
  static constexpr size_t kDefaultMaxTransfers = 32;
  // Each transfer holds a socket and a file open: beyond this the descriptors run short.
  static constexpr size_t kMostMaxTransfers = 1000;
  // Test only: with k in this variable when the platform is built, the photo library aborts the
  // process at the k-th step of its change blocks, counted across them
  // (SQLitePhotoLibrary::Options::abortAtStep).
  static constexpr const char* kAbortAtStepVariable = "NUVREL_TEST_ABORT_AT_STEP";

  struct Options {
    std::string bundleId = kDefaultBundleId;
    // Empty: defaultDataDir(bundleId).
    std::string dataDir;
    // Empty: defaultLibraryDir().
    std::string libraryDir;
    // Where the library files its videos. Empty: what the library stores, else (for a library
    // being made) resolveVideosDir().
    std::string videosDir;
    PhotosAccess photosAccess = PhotosAccess::ask;
    // Further attempts at a transfer that fails transiently (--retries N); 0: the first failure
    // ends the download.
    int retries = kDefaultRetries;
    // For `ask`: the host's prompt. Without one, `ask` refuses each request and stores nothing.
    PermissionPrompt prompt;
    // The main queue, run by the host (required).
    DispatchQueueRef mainQueue;
    // Where the system's log lines go. Without one: standard error.
    std::shared_ptr<LogSink> log;
    // The most transfers on the wire at once; the others wait their turn. 0: kDefaultMaxTransfers.
    size_t maxTransfers = 0;
    // How the error messages name the options that mend them: the programs' flags by default; an
    // API's callers give its field names.
    struct Names {
      std::string bundleId = "--bundle-id";
      std::string dataDir = "--data-dir DIR";
      std::string libraryDir = "--library DIR or NUVREL_PHOTO_LIBRARY";
    };
    Names names;
  };

  // Builds the services and installs them. Throws std::runtime_error with a message that says
  // what is wrong and how to mend it (a folder that cannot be made or written, a library that
  // cannot be opened, a bundle id that cannot name a folder, ...).
  explicit HostPlatform(Options options);
  ~HostPlatform();
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  const std::string& bundleId() const { return bundleId_; }
  // Absolute paths.
  const std::string& dataDir() const { return dataDir_; }
  const std::string& documentsDir() const { return documentsDir_; }
  const std::string& transfersDir() const { return transfersDir_; }
  const std::string& libraryDir() const { return libraryDir_; }
  PhotosAccess photosAccess() const { return photosAccess_; }

  // The installed services.
  const std::shared_ptr<const Platform>& platform() const { return platform_; }
  // Every thread of the platform's dispatch belongs to this group.
  const std::shared_ptr<ThreadGroup>& threads() const { return threads_; }

  // <data home>/<bundle id>, the folder that holds the documents folder by default.
  static std::string defaultDataDir(const std::string& bundleId);
  // `option` made absolute when given, else $NUVREL_PHOTO_LIBRARY, else
  // <data home>/nuvrel/PhotoLibrary.
  static std::string resolveLibraryDir(const std::string& option);
  // The videos folder of a library being made: `videosOption`, else <library>/Videos for a
  // library folder given by `libraryOption` or $NUVREL_PHOTO_LIBRARY, else the user's Videos
  // folder (XDG_VIDEOS_DIR, else ~/Videos).
  static std::string resolveVideosDir(const std::string& libraryOption, const std::string& videosOption);

  // "authorized", "denied", "restricted", "limited", "ask"; nothing for any other text.
  static std::optional<PhotosAccess> parsePhotosAccess(std::string_view text);
  // The value of a --photos-access option; throws std::invalid_argument with a message that
  // names the accepted words for any other text.
  static PhotosAccess photosAccessOption(const std::string& text);
  // The value of a --retries option: a whole number from 0 to kMaximumRetries; throws
  // std::invalid_argument with a message that says so for any other text.
  static int retriesOption(const std::string& text);
  // The value of a --max-transfers option, 1 to kMostMaxTransfers; throws std::invalid_argument
  // with a message that says what is accepted for any other text.
  static size_t maxTransfersOption(const std::string& text);
  // The fixed answer of `access`; nothing for `ask`.
  static std::optional<PhotoAuthorizationStatus> fixedAnswer(PhotosAccess access);

  // The prompt of the terminal hosts: asks on the controlling terminal (/dev/tty), one question
  // at a time; answers denied unless told yes, and notDetermined when there is no terminal or
  // it gives no line (closed, hung up).
  static PermissionPrompt terminalPrompt();

 private:
  std::string bundleId_;
  std::string dataDir_;
  std::string documentsDir_;
  std::string transfersDir_;
  std::string libraryDir_;
  PhotosAccess photosAccess_;
  std::shared_ptr<LogDownloadJournal> journal_;
  std::shared_ptr<CurlURLSessionService> transfers_;
  std::shared_ptr<ThreadGroup> threads_;
  std::shared_ptr<const Platform> platform_;
  std::shared_ptr<const Platform> previous_;
};

}  // namespace nuvrel
