// SPDX-License-Identifier: MIT
#include "sdk/runtime/HostPlatform.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/FileName.h"
#include "platform/Log.h"
#include "platform/curl/CurlURLSessionService.h"
#include "platform/fs/LocalFileManager.h"
#include "platform/fs/LogDownloadJournal.h"
#include "platform/media/AVStreamRemuxer.h"
#include "platform/media/DesktopThumbnailer.h"
#include "platform/media/VideoProbe.h"
#include "platform/openssl/OpenSSLStreamCipher.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/posix/FileDescriptorLogSink.h"
#include "platform/posix/FlatpakSandbox.h"
#include "platform/sqlite/SQLitePhotoLibrary.h"
#include "platform/threads/ThreadDispatch.h"
#include "sdk/runtime/SandboxedPhotoLibrary.h"
#include "platform/threads/ThreadGroup.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Each download that has placed its file holds that file open (its claim) until its end has been
// told, and each running transfer holds its body: a burst of finished downloads can need more
// descriptors than the usual soft limit of 1024. The hard limit is the process's to take.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Makes `folder` (with its parents) and checks that files can be made in it.
void prepareFolder(const fs::path& folder, const std::string& what, const std::string& mend) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    throw std::runtime_error("cannot make the " + what + " " + folder.string() + ": " + error.message() + "; " + mend);
  }
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("the " + what + " " + folder.string() + " is not a folder; " + mend);
  }
  if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot write in the " + what + " " + folder.string() + ": " + std::strerror(errno) +
                             "; " + mend);
  }
}

// A C0 control character (a line break, a tab, ...), DEL, or a C1 control character (U+0080 to
// U+009F, two bytes in UTF-8).
bool hasControlCharacter(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string absolutePath(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) throw std::runtime_error("cannot make " + path + " an absolute path: " + error.message());
  return absolute.lexically_normal().string();
}

// Reads one answer from the terminal; nothing when there is no terminal, or it gave no line.
std::optional<std::string> askTerminal(const std::string& question) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!FileDescriptorIO::writeAll(fd, question)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  for (;;) {
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (c == '\n') break;
    if (answer.size() < 64) answer.push_back(c);
  }
  ::close(fd);
  return answer;
}

}  // namespace

std::optional<PhotosAccess> HostPlatform::parsePhotosAccess(std::string_view text) {
  if (text == "authorized") return PhotosAccess::authorized;
  if (text == "denied") return PhotosAccess::denied;
  if (text == "restricted") return PhotosAccess::restricted;
  if (text == "limited") return PhotosAccess::limited;
  if (text == "ask") return PhotosAccess::ask;
  return std::nullopt;
}

int HostPlatform::retriesOption(const std::string& text) {
  bool digits = !text.empty() && text.size() <= 3 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  int value = digits ? std::stoi(text) : -1;
  if (value < 0 || value > kMaximumRetries) {
    throw std::invalid_argument("--retries takes a whole number from 0 to " + std::to_string(kMaximumRetries) +
                                ", not \"" + text + "\"");
  }
  return value;
}

PhotosAccess HostPlatform::photosAccessOption(const std::string& text) {
  if (auto access = parsePhotosAccess(text)) return *access;
  throw std::invalid_argument("--photos-access takes authorized, denied, restricted, limited or ask, not \"" + text +
                              "\"");
}

size_t HostPlatform::maxTransfersOption(const std::string& text) {
  size_t value = 0;
  bool digits = !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
  if (digits) value = std::stoul(text);
  if (!digits || value < 1 || value > kMostMaxTransfers) {
    throw std::invalid_argument("--max-transfers takes a number from 1 to " + std::to_string(kMostMaxTransfers) +
                                ", not \"" + text + "\"");
  }
  return value;
}

std::optional<PhotoAuthorizationStatus> HostPlatform::fixedAnswer(PhotosAccess access) {
  switch (access) {
    case PhotosAccess::authorized:
      return PhotoAuthorizationStatus::authorized;
    case PhotosAccess::denied:
      return PhotoAuthorizationStatus::denied;
    case PhotosAccess::restricted:
      return PhotoAuthorizationStatus::restricted;
    case PhotosAccess::limited:
      return PhotoAuthorizationStatus::limited;
    case PhotosAccess::ask:
      break;
  }
  return std::nullopt;
}

std::string HostPlatform::defaultDataDir(const std::string& bundleId) {
  return absolutePath(LocalFileManager::defaultDocumentsDirectory(bundleId).parent_path().string());
}

std::string HostPlatform::resolveLibraryDir(const std::string& option) {
  return absolutePath(SQLitePhotoLibrary::defaultFolder(option.empty() ? std::nullopt : std::optional(option)));
}

std::string HostPlatform::resolveVideosDir(const std::string& libraryOption, const std::string& videosOption) {
  auto given = [](const std::string& option) { return option.empty() ? std::nullopt : std::optional(option); };
  return absolutePath(SQLitePhotoLibrary::defaultVideosFolder(given(libraryOption), given(videosOption)));
}

HostPlatform::PermissionPrompt HostPlatform::terminalPrompt() {
  return [](const std::string& bundleId, PermissionAnswer answer) {
    static std::mutex oneQuestionAtATime;
    std::lock_guard<std::mutex> lock(oneQuestionAtATime);
    auto reply = askTerminal("\"" + escapeControlCharacters(bundleId) +
                             "\" would like to add videos to your photo library. Allow? [y/N] ");
    if (!reply) {
      // Nobody was asked: this request is refused, and the next one asks again.
      answer(PhotoAuthorizationStatus::notDetermined);
      return;
    }
    bool allowed = *reply == "y" || *reply == "Y" || *reply == "yes" || *reply == "Yes";
    answer(allowed ? PhotoAuthorizationStatus::authorized : PhotoAuthorizationStatus::denied);
  };
}

HostPlatform::HostPlatform(Options options) : bundleId_(options.bundleId), photosAccess_(options.photosAccess) {
  const auto& names = options.names;
  if (hasControlCharacter(bundleId_)) {  // it names a folder and goes into log lines and prompts
    throw std::runtime_error("the bundle id \"" + escapeControlCharacters(bundleId_) +
                             "\" holds a control character: give one without, e.g. " + names.bundleId +
                             " org.example.app");
  }
  if (!isStorableFileName(bundleId_)) {  // it names a folder
    throw std::runtime_error("the bundle id \"" + bundleId_ + "\" cannot name a folder: give one without \"/\", e.g. " +
                             names.bundleId + " org.example.app");
  }
  if (!options.mainQueue) throw std::invalid_argument("HostPlatform needs the host's main queue");
  raiseOpenFileLimit();

  dataDir_ = options.dataDir.empty() ? defaultDataDir(bundleId_) : absolutePath(options.dataDir);
  documentsDir_ = (fs::path(dataDir_) / "Documents").string();
  transfersDir_ = (fs::path(dataDir_) / "Transfers").string();
  libraryDir_ = resolveLibraryDir(options.libraryDir);

  const std::string dataMend = "give another with " + names.dataDir;
  prepareFolder(dataDir_, "data folder", dataMend);
  prepareFolder(documentsDir_, "documents folder", dataMend);
  prepareFolder(transfersDir_, "transfers folder", dataMend);
  const bool sandboxed = FlatpakSandbox::inside();
  // In a Flatpak sandbox the default library is the host's, which the app's permissions must let
  // it reach.
  const std::string libraryMend = sandboxed && options.libraryDir.empty()
                                      ? "the app's sandbox needs the permission " +
                                            FlatpakSandbox::permissionFor(libraryDir_) + ", or give another with " +
                                            names.libraryDir
                                      : "give another with " + names.libraryDir;
  prepareFolder(libraryDir_, "photo library folder", libraryMend);

  auto dispatch = std::make_shared<ThreadDispatch>(options.mainQueue);
  threads_ = dispatch->threads();

  // The library asks its prompt on a request thread of its own, which waits for the answer.
  SQLitePhotoLibrary::AuthorizationPrompt libraryPrompt;
  if (auto fixed = fixedAnswer(photosAccess_)) {
    PhotoAuthorizationStatus status = *fixed;
    libraryPrompt = [status](const std::string&) { return status; };
  } else if (options.prompt) {
    PermissionPrompt prompt = options.prompt;
    libraryPrompt = [prompt](const std::string& bundleId) {
      auto answered = std::make_shared<std::promise<PhotoAuthorizationStatus>>();
      auto once = std::make_shared<std::once_flag>();
      auto future = answered->get_future();
      prompt(bundleId, [answered, once](PhotoAuthorizationStatus status) {
        std::call_once(*once, [&] { answered->set_value(status); });
      });
      return future.get();
    };
  } else {
    // Nobody to ask: each request is refused, and no answer is stored for the app.
    libraryPrompt = [](const std::string&) { return PhotoAuthorizationStatus::notDetermined; };
  }

  SQLitePhotoLibrary::Options libraryOptions;
  libraryOptions.folder = libraryDir_;
  libraryOptions.videosFolder = resolveVideosDir(options.libraryDir, options.videosDir);
  libraryOptions.replaceVideosFolder = !options.videosDir.empty();
  libraryOptions.bundleId = bundleId_;
  libraryOptions.prompt = std::move(libraryPrompt);
  if (const char* step = std::getenv(kAbortAtStepVariable)) libraryOptions.abortAtStep = std::atoi(step);
  auto library = std::make_shared<SQLitePhotoLibrary>(std::move(libraryOptions));
  if (auto error = library->openError()) {
    throw std::runtime_error("cannot open the photo library in " + libraryDir_ + ": " + error->localizedDescription +
                             "; " + libraryMend);
  }
  std::shared_ptr<PhotoLibrary> photos = library;
  if (sandboxed) photos = std::make_shared<SandboxedPhotoLibrary>(library);

  auto log = options.log ? options.log : std::make_shared<FileDescriptorLogSink>(2);
  auto clock = std::make_shared<SystemClock>();
  // Opened before the transfer service, whose start-up sweep keeps the bodies it names.
  LogDownloadJournal::Options journalOptions;
  journalOptions.dataFolder = dataDir_;
  journalOptions.log = log;
  journalOptions.unixSeconds = [clock] { return clock->unixSeconds(); };
  journalOptions.transfersFolder = transfersDir_;
  journalOptions.documentsFolder = documentsDir_;
  journal_ = std::make_shared<LogDownloadJournal>(std::move(journalOptions));

  CurlURLSessionSettings transferSettings;
  transferSettings.temporaryDirectory = transfersDir_;
  transferSettings.spaceFolders = {library->videosFolder()};
  transferSettings.dispatch = dispatch;
  transferSettings.retries = std::clamp(options.retries, 0, kMaximumRetries);
  // The bodies of journaled downloads outlive the process, for `recoverDownloads`; the journal
  // drops an entry (and the service's next sweep its body) once its end has been told.
  transferSettings.keepBody = [journal = journal_](const std::filesystem::path& body) {
    return journal->namesBody(body.string());
  };
  transferSettings.keepBodiesWhenStopped = true;
  // The save probes the file on the main queue; done here first, it finds the answer ready.
  transferSettings.bodyFinished = [](const fs::path& file) { VideoProbe::probeAhead(file.string()); };
  transferSettings.maxConcurrentTransfers =
      options.maxTransfers == 0 ? kDefaultMaxTransfers : std::min(options.maxTransfers, kMostMaxTransfers);
  transfers_ = std::make_shared<CurlURLSessionService>(std::move(transferSettings));

  Platform platform;
  platform.dispatch = dispatch;
  platform.urlSessions = transfers_;
  platform.fileManager = std::make_shared<LocalFileManager>(documentsDir_);
  platform.bundle = std::make_shared<FixedBundle>(bundleId_);
  platform.photos = photos;
  platform.clock = clock;
  platform.log = log;
  platform.journal = journal_;
  platform.streamRemuxer = std::make_shared<AVStreamRemuxer>();
  // Thumbnails are made one at a time, from the asset's file as the library filed it.
  platform.thumbnailer = std::make_shared<DesktopThumbnailer>(
      dispatch->makeSerialQueue("nuvrel.thumbnails"),
      [library](const std::string& asset) -> std::string {
        std::vector<SQLitePhotoLibrary::AssetInfo> assets;
        if (library->listAssets(std::nullopt, assets)) return {};
        for (const auto& info : assets) {
          if (info.localIdentifier == asset) return info.missing ? std::string() : info.path;
        }
        return {};
      },
      ThumbnailCache(ThumbnailCache::defaultFolder()));
  platform.streamCipher = std::make_shared<OpenSSLStreamCipher>();
  platform_ = std::make_shared<const Platform>(std::move(platform));
  previous_ = Platform::install(platform_);
}

HostPlatform::~HostPlatform() {
  // In a host process the previous state is the stopped platform: this shuts it down.
  Platform::restore(std::move(previous_));
  // A work item still running may hold the platform, and the service with it, a little longer;
  // the transfers end now all the same.
  transfers_->stop();
}

}  // namespace nuvrel
