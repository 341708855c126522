// SPDX-License-Identifier: MIT
#include "plugin/Nuvrel.h"

#include <charconv>
#include <chrono>
#include <map>
#include <exception>
#include <optional>
#include <utility>

#include "media/PhotoLibraryError.h"
#include "media/SimpleMediaSaver.h"
#include "platform/FileName.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "plugin/RequestHeaders.h"
#include "plugin/TaskSnapshot.h"

namespace nuvrel {
namespace {

constexpr const char* kProgressCheckerQueueLabel = "org.nuvrel.progressCheckerQueue";
constexpr std::chrono::seconds kProgressPause{1};

DispatchQueueRef makeProgressCheckerQueue() {
  return Platform::current()->dispatch->makeSerialQueue(kProgressCheckerQueueLabel);
}

DispatchQueueRef currentMainQueue() { return Platform::current()->dispatch->mainQueue(); }

}  // namespace

Nuvrel::Nuvrel(std::shared_ptr<Bridge> bridge, std::string pluginId, std::string pluginName)
    : BridgePlugin(std::move(bridge), std::move(pluginId), std::move(pluginName)),
      progressCheckerQueue_(makeProgressCheckerQueue()),
      mainQueue_(currentMainQueue()) {}

Nuvrel::Nuvrel() : BridgePlugin(), progressCheckerQueue_(makeProgressCheckerQueue()), mainQueue_(currentMainQueue()) {}

std::string Nuvrel::identifier() const { return "Nuvrel"; }

std::string Nuvrel::jsName() const { return "Nuvrel"; }

std::vector<PluginMethod> Nuvrel::pluginMethods() const {
  return {
      {"saveVideo", "promise"},
      {"cancel", "promise"},
      {"cancelAllDownloads", "promise"},
      {"getActiveDownloads", "promise"},
      {"recoverDownloads", "promise"},
      {"pause", "promise"},
      {"resume", "promise"},
  };
}

bool Nuvrel::invokeMethod(const std::string& name, const BridgeCallRef& call) {
  bool known = false;
  for (const auto& method : pluginMethods()) known = known || method.name == name;
  if (!known) return false;
  {
    MutexLock lock(callOrderMutex_);
    if (openQuestions_ > 0 || runningWaitingCalls_) {
      waitingCalls_.emplace_back(name, call);
      return true;
    }
  }
  return runMethod(name, call);
}

bool Nuvrel::runMethod(const std::string& name, const BridgeCallRef& call) {
  if (name == "saveVideo") {
    saveVideo(call);
  } else if (name == "cancel") {
    cancel(call);
  } else if (name == "cancelAllDownloads") {
    cancelAllDownloads(call);
  } else if (name == "getActiveDownloads") {
    getActiveDownloads(call);
  } else if (name == "recoverDownloads") {
    recoverDownloads(call);
  } else if (name == "pause") {
    pause(call);
  } else if (name == "resume") {
    resume(call);
  } else {
    return false;
  }
  return true;
}

void Nuvrel::questionAnswered() {
  {
    MutexLock lock(callOrderMutex_);
    --openQuestions_;
    // Another question is still open, or the waiting calls are being run already.
    if (openQuestions_ > 0 || runningWaitingCalls_) return;
    runningWaitingCalls_ = true;
  }
  for (;;) {
    std::pair<std::string, BridgeCallRef> next;
    // Once the platform is shut down (an answer that came as the host went down) no method can
    // run: the calls that waited stay unanswered, as a host's calls do when it ends.
    const bool shutDown = !Platform::current();
    std::deque<std::pair<std::string, BridgeCallRef>> dropped;  // let go after the guard
    {
      MutexLock lock(callOrderMutex_);
      if (shutDown) dropped.swap(waitingCalls_);
      // A call that asked again holds the rest until its own answer.
      if (openQuestions_ > 0 || waitingCalls_.empty()) {
        runningWaitingCalls_ = false;
        return;
      }
      next = std::move(waitingCalls_.front());
      waitingCalls_.pop_front();
    }
    // What the router does for a method that throws, which it cannot do for a call run later.
    try {
      runMethod(next.first, next.second);
    } catch (const std::exception&) {
      if (!next.second->isSettled()) next.second->reject(RejectCode::internal, "The method failed unexpectedly");
    }
  }
}

DownloadManagerRef Nuvrel::downloadManager() {
  std::call_once(downloadManagerOnce_, [this] { downloadManager_ = std::make_shared<DownloadManager>(); });
  return downloadManager_;
}

bool Nuvrel::isProgressCheckerRunning() {
  bool running = false;
  progressCheckerQueue_->sync([&] { running = isProgressCheckerRunning_; });
  return running;
}

void Nuvrel::setIsProgressCheckerRunning(bool running) {
  progressCheckerQueue_->sync([&] { isProgressCheckerRunning_ = running; });
}

// --- progress reporter -------------------------------------------------------------------------

void Nuvrel::startCheckingProgress() {
  auto self = shared_from_this();
  progressCheckerQueue_->async([self] {
    if (self->isProgressCheckerRunning_) return;
    self->isProgressCheckerRunning_ = true;
    uint64_t generation = ++self->progressCheckerGeneration_;
    auto background = self->backgroundQueue();
    if (!background) {
      self->isProgressCheckerRunning_ = false;
      return;
    }
    // The pass is told its queue by address: the queue lives while its own item runs, and a
    // reference held by the item would make the item, not the dispatcher, end the queue.
    background->async([self, generation, queue = background.get()] { self->checkProgress(generation, *queue); });
  });
}

void Nuvrel::stopCheckingProgress() {
  progressCheckerQueue_->sync([this] { isProgressCheckerRunning_ = false; });
}

void Nuvrel::checkProgress(uint64_t generation, const DispatchQueue& queue) {
  assertOnQueue(queue, "Nuvrel::checkProgress");
  // Deciding to end and clearing the flag are one step on the queue, so a start step never
  // finds the flag set by a loop that has already decided to end.
  bool goOn = false;
  progressCheckerQueue_->sync([&] {
    if (generation != progressCheckerGeneration_) return;  // a newer loop reports instead
    if (downloadManager()->getActiveDownloads().empty()) {
      isProgressCheckerRunning_ = false;
      return;
    }
    goOn = true;
  });
  if (!goOn) return;

  // Written as text at once: a pass over thousands of downloads builds no tree of values. Each
  // task is described from one snapshot of its fields.
  notifyListenersText("downloadProgress", TaskSnapshotMap::text(downloadManager()->getActiveDownloads()));

  auto self = shared_from_this();
  if (auto background = backgroundQueue()) {
    background->asyncAfter(kProgressPause, [self, generation, queue = background.get()] {
      self->checkProgress(generation, *queue);
    });
  }
}

DispatchQueueRef Nuvrel::backgroundQueue() const {
  // None once the platform is shut down (a host's end, a test's): the loop then stops.
  auto platform = Platform::current();
  return platform ? platform->dispatch->globalQueue(QualityOfService::background) : nullptr;
}

// --- script-callable methods -------------------------------------------------------------------

void Nuvrel::getActiveDownloads(const BridgeCallRef& call) {
  call->resolve(TaskSnapshotMap::make(downloadManager()->getDownloads()));
}

void Nuvrel::cancel(const BridgeCallRef& call) {
  auto id = call->getInt("id");
  if (!id) {
    call->reject(RejectCode::invalidArgument, "No such download");
    return;
  }
  downloadManager()->cancelDownloadFileBy(*id);
  call->resolve(JSON{{"id", *id}});
}

void Nuvrel::pause(const BridgeCallRef& call) { pauseOrResume(call, true); }

void Nuvrel::resume(const BridgeCallRef& call) { pauseOrResume(call, false); }

void Nuvrel::pauseOrResume(const BridgeCallRef& call, bool pausing) {
  auto id = call->getInt("id");
  if (!id) {
    call->reject(RejectCode::invalidArgument, "No such download");
    return;
  }
  auto manager = downloadManager();
  using Answer = DownloadManager::PauseAnswer;
  switch (pausing ? manager->pauseDownloadFileBy(*id) : manager->resumeDownloadFileBy(*id)) {
    case Answer::done:
      if (!pausing) startCheckingProgress();
      call->resolve(JSON{{"id", *id}});
      return;
    case Answer::noSuchDownload:
      call->reject(RejectCode::invalidArgument, "No such download");
      return;
    case Answer::saving:
      call->reject(RejectCode::invalidArgument, "The download has finished and its video is being saved");
      return;
    case Answer::ended:
      call->reject(RejectCode::invalidArgument, "The download has ended");
      return;
    case Answer::stream:
      call->reject(RejectCode::invalidArgument, "A stream cannot be paused: cancel it, or let it finish");
      return;
  }
}

void Nuvrel::cancelAllDownloads(const BridgeCallRef& call) {
  stopCheckingProgress();
  downloadManager()->cancelAll();
  call->resolve();
}

void Nuvrel::saveVideo(const BridgeCallRef& call) {
  auto url = call->getString("url");
  if (!url) {
    call->reject(RejectCode::invalidArgument, "Must provide the data path");
    return;
  }
  auto album = call->getString("album");
  if (!album) {
    call->reject(RejectCode::invalidArgument, "Must provide the album");
    return;
  }
  auto filename = call->getString("filename");
  if (!filename) {
    call->reject(RejectCode::invalidArgument, "Must provide filename");
    return;
  }
  // The name becomes the last path component of the file in the documents directory, so it must
  // name a file inside it that a file system can hold.
  if (!isStorableFileNameWithinLimit(*filename)) {
    call->reject(RejectCode::invalidArgument, "Invalid file name");
    return;
  }
  // A stream's tallest variant to take: a positive whole number when given (null: not given).
  DownloadOptions options;
  if (auto maxHeight = call->options().find("maxHeight");
      maxHeight != call->options().end() && !maxHeight->is_null()) {
    options.maxHeight = call->getInt("maxHeight");
    if (!options.maxHeight || *options.maxHeight <= 0) {
      call->reject(RejectCode::invalidArgument, "maxHeight must be a positive whole number");
      return;
    }
  }
  if (auto given = call->options().find("headers"); given != call->options().end()) {
    auto parsed = RequestHeaders::fromJSON(*given);
    if (parsed.problem) {
      call->reject(RejectCode::invalidArgument, *parsed.problem);
      return;
    }
    options.headers = std::move(parsed.fields);
  }

  auto self = shared_from_this();
  checkAuthorization(
      [self, call, url = *url, album = *album, filename = *filename, options] {
        self->startDownload(call, url, album, filename, options);
      },
      [call] { call->reject(RejectCode::permissionDenied, "Access to photos not allowed by user"); });
}

void Nuvrel::startDownload(const BridgeCallRef& call, const std::string& url, const std::string& album,
                           const std::string& filename, const DownloadOptions& options) {
  DownloadManagerRef manager = downloadManager();
  DownloadTaskRef task = manager->startDownloadFileBy(url, album, filename, shared_from_this(), options);
  if (!task) {
    call->reject(RejectCode::invalidUrl, "Invalid download URL.");
    return;
  }
  startCheckingProgress();
  call->resolve(TaskSnapshot::make(*task, TaskSnapshotForm::shortForm));
}

void Nuvrel::recoverDownloads(const BridgeCallRef& call) {
  // Fresh header fields by id ({"headers": {"<id>": {...}}}), checked as saveVideo's are.
  std::map<int64_t, HTTPHeaderFields> freshHeaders;
  if (auto given = call->options().find("headers"); given != call->options().end()) {
    if (!given->is_object()) {
      call->reject(RejectCode::invalidArgument, "The headers must be an object of header objects by download id");
      return;
    }
    for (const auto& [key, fields] : given->items()) {
      int64_t id = 0;
      const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
        call->reject(RejectCode::invalidArgument, "The headers are keyed by download id; not one: \"" +
                                                      escapeControlCharacters(key.substr(0, 32)) + "\"");
        return;
      }
      auto parsed = RequestHeaders::fromJSON(fields);
      if (parsed.problem) {
        call->reject(RejectCode::invalidArgument, "Download " + key + ": " + *parsed.problem);
        return;
      }
      freshHeaders[id] = std::move(parsed.fields);
    }
  }
  // Asking for access belongs to a save: with nothing to take back, nothing is asked. What there
  // is stays held by this process while the user is asked, so that no other takes it meanwhile.
  if (!downloadManager()->holdDownloadsToTakeBack()) {
    call->resolve(JSON::object());
    return;
  }
  auto self = shared_from_this();
  checkAuthorization(
      [self, call, freshHeaders = std::move(freshHeaders)] {
        auto taken = self->downloadManager()->recoverDownloads(self, freshHeaders);
        if (!taken.empty()) self->startCheckingProgress();
        call->resolve(TaskSnapshotMap::make(taken));
      },
      [self, call] {
        self->downloadManager()->letGoHeldDownloads();
        call->reject(RejectCode::permissionDenied, "Access to photos not allowed by user");
      });
}

void Nuvrel::checkAuthorization(std::function<void()> allowed, std::function<void()> notAllowed) {
  auto photos = Platform::current()->photos;
  PhotoAuthorizationStatus status = photos->authorizationStatus();
  if (status == PhotoAuthorizationStatus::authorized) {
    allowed();
  } else if (status == PhotoAuthorizationStatus::notDetermined) {
    // Counted before the question goes out: a call that comes after this one waits for its
    // answer, whenever the library gives it.
    {
      MutexLock lock(callOrderMutex_);
      ++openQuestions_;
    }
    auto self = shared_from_this();
    photos->requestAuthorization([self, allowed = std::move(allowed),
                                  notAllowed = std::move(notAllowed)](PhotoAuthorizationStatus answer) {
      // The answer arrives on the library's thread; the call goes on on the main queue, where
      // the engine tells of a download's end. So the answer to the call that started a
      // download is out before the news of its end, as it is when access was given before.
      auto decide = [self, allowed, notAllowed, answer] {
        if (answer == PhotoAuthorizationStatus::authorized) {
          allowed();
        } else {
          notAllowed();
        }
        self->questionAnswered();
      };
      if (auto platform = Platform::current()) {
        platform->dispatch->mainQueue()->async(std::move(decide));
      } else {
        // The platform is shut down: no download can start and nothing runs the main queue,
        // so the call is refused here rather than never answered.
        notAllowed();
        self->questionAnswered();
      }
    });
  } else {
    notAllowed();
  }
}

// --- completion --------------------------------------------------------------------------------

void Nuvrel::downloadDidFinish(const DownloadTaskRef& task, const URL& location) {
  assertOnQueue(*mainQueue_, "Nuvrel::downloadDidFinish");
  auto manager = downloadManager();
  SaveEnd end = completeSave(task, location, [&](const URL& file, const std::string& album,
                                                 const std::optional<std::string>& savedAsset) {
    if (savedAsset) {
      // An earlier process made the asset and ended before its end was told: the file is not
      // saved again, and the album gets the asset if that process ended before it did.
      SimpleMediaSaver::addToAlbum(*savedAsset, album);
      return *savedAsset;
    }
    // The asset records the script's name, not the numbered variant the file may wait under.
    // Its identifier is journaled inside the block that makes it, before the block commits, so
    // that a process ending at any instant leaves a journal that says what to look up.
    manager->noteSaving(task->id());
    std::string asset = SimpleMediaSaver::saveVideo(file, album, task->snapshot().filename,
                                                    [&](const std::string& requested) {
                                                      manager->noteAssetRequested(task->id(), requested);
                                                    });
    manager->noteAssetSaved(task->id());
    return asset;
  });
  tellSaveEnded(task, std::move(end));
}

void Nuvrel::downloadsDidFinish(const std::vector<Finished>& finished) {
  assertOnQueue(*mainQueue_, "Nuvrel::downloadsDidFinish");
  auto manager = downloadManager();
  // The saves that make an asset go together; a download without an album, or whose asset an
  // earlier process made, is saved alone at its turn, as downloadDidFinish saves it.
  std::vector<SimpleMediaSaver::VideoSave> saves;
  std::vector<std::optional<size_t>> saveOf(finished.size());
  for (size_t i = 0; i < finished.size(); ++i) {
    const DownloadTaskRef& task = finished[i].task;
    const auto fields = task->snapshot();
    if (!fields.album || manager->savedAssetOf(task->id())) continue;
    manager->noteSaving(task->id());
    saveOf[i] = saves.size();
    saves.push_back({fields.location.value_or(finished[i].location), *fields.album, fields.filename,
                     [manager, id = task->id()](const std::string& asset) {
                       // Flushed with the others' before the group is applied.
                       manager->noteAssetRequested(id, asset, /*flushed=*/false);
                     }});
  }
  std::vector<SimpleMediaSaver::VideoSaved> saved;
  try {
    saved = SimpleMediaSaver::saveVideos(saves, [&manager] { manager->flushJournal(); });
  } catch (...) {
    saved.assign(saves.size(), SimpleMediaSaver::VideoSaved{{}, std::current_exception()});
  }
  for (size_t i = 0; i < finished.size(); ++i) {
    const DownloadTaskRef& task = finished[i].task;
    const URL& location = finished[i].location;
    if (!saveOf[i]) {
      downloadDidFinish(task, location);
      continue;
    }
    SaveEnd end = completeSave(task, location, [&](const URL&, const std::string&, const std::optional<std::string>&) {
      const SimpleMediaSaver::VideoSaved& result = saved[*saveOf[i]];
      if (result.error) std::rethrow_exception(result.error);
      manager->noteAssetSaved(task->id());
      return result.localIdentifier;
    });
    tellSaveEnded(task, std::move(end));
  }
}

Nuvrel::SaveEnd Nuvrel::completeSave(const DownloadTaskRef& task, const URL& location, const LibrarySave& save) {
  try {
    // The engine sets `location` before it reports a finish; the argument is the same value.
    const auto fields = task->snapshot();
    URL file = fields.location.value_or(location);
    const auto& album = fields.album;
    if (!album) throw PhotoLibraryError("No album for the download");
    const auto savedAsset = downloadManager()->savedAssetOf(task->id());
    std::string asset = save(file, *album, savedAsset);
    // The video is in its album: a local copy that cannot be deleted does not fail the save (a
    // script would save it again); the file manager deletes it later. Only the file this
    // download placed is deleted, never another that has since taken its name.
    auto fileManager = Platform::current()->fileManager;
    ErrorRef notRemoved;
    if (auto placedFile = task->placedFile()) {
      notRemoved = fileManager->removePlacedItem(*placedFile);
    } else if (savedAsset && !fileManager->fileExists(file.path())) {
      // Taken back after the earlier process had deleted it: nothing is left to delete.
    } else {
      notRemoved = fileManager->removeItem(file);  // a task completed outside the engine
    }
    if (notRemoved) logLine("Could not remove " + file.path() + ": " + notRemoved->localizedDescription);
    return {TaskSnapshot::make(*task, TaskSnapshotForm::shortForm),
            asset.empty() ? std::nullopt : std::optional<std::string>(std::move(asset))};
  } catch (const LocalizedError& error) {
    return {TaskSnapshot::error(task->id(), error), std::nullopt};
  } catch (const std::exception&) {
    return {TaskSnapshot::error(task->id(), PhotoLibraryError("Unexpected failure while saving")), std::nullopt};
  }
}

void Nuvrel::tellSaveEnded(const DownloadTaskRef& task, SaveEnd end) {
  // Told first, then struck out of the journal: a process that ends in between leaves the entry,
  // and a later recovery tells this end again (its asset is looked up, not saved twice). The
  // other order would lose the end for good.
  notifyListeners("downloadComplete", std::move(end.event));
  downloadManager()->noteEndTold(task->id());
  // The thumbnails come after the end was told, on a queue of their own: no save waits for them.
  if (auto platform = Platform::current(); platform && platform->thumbnailer && end.savedAsset) {
    platform->thumbnailer->assetSaved(*end.savedAsset);
  }

  logLine("Remove finished download");
  downloadManager()->removeDownload(task->id());
  logLine("Checking if all downloads finished: " + std::to_string(downloadManager()->getActiveDownloads().size()));
}

void Nuvrel::downloadDidFailed(const DownloadTaskRef& task) {
  assertOnQueue(*mainQueue_, "Nuvrel::downloadDidFailed");
  // The grammar is the log line's established text, which readers of the log match.
  logLine("Download did failed");
  // Told before the entry is struck out, as a finish is (see downloadDidFinish).
  notifyListeners("downloadComplete", TaskSnapshot::make(*task, TaskSnapshotForm::minimal));
  downloadManager()->noteEndTold(task->id());
}

}  // namespace nuvrel
