// SPDX-License-Identifier: MIT
#include "engine/DownloadManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <deque>
#include <string>
#include <utility>

#include "engine/DownloadJournalRecorder.h"
#include "engine/stream/HLSPlaylist.h"
#include "platform/FileName.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/ThreadAnnotations.h"

namespace nuvrel {
namespace {

constexpr const char* kDownloadsQueueLabel = "org.nuvrel.downloadsQueue";
// Every host application has a bundle identifier; a host that gives none still gets a session,
// under this one.
constexpr const char* kFallbackBundleIdentifier = "org.nuvrel.app";

// Why `filename` cannot name a file inside the documents directory, or null when it can.
ErrorRef fileNameProblem(const std::optional<std::string>& filename) {
  if (filename && isStorableFileName(*filename)) return nullptr;
  std::string shown;
  for (char c : filename.value_or("")) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return makeError(kFileErrorDomain, EINVAL, "Not a file name in the documents directory: \"" + shown + "\"");
}

// At most this many ends are told by one job on the main queue (and so saved as one group):
// enough to share the library's flushes among them, few enough that the group's save holds the
// main queue briefly.
constexpr size_t kMaxEndsTold = 8;

// How many variant names a finished file tries before its download fails.
constexpr int kMaxVariantNumber = 10000;

// The folder of the documents directory that holds the streams' folders, one per download.
constexpr const char* kStreamsFolderName = ".streams";
// How much of a body tells whether it is a playlist.
constexpr size_t kPlaylistHeadBytes = 16;

// Whether the platform's photo library holds the asset `assetIdentifier` (none: no).
bool isInLibrary(const Platform& platform, const std::string& assetIdentifier) {
  if (assetIdentifier.empty() || !platform.photos) return false;
  return !platform.photos->fetchAssetsWithLocalIdentifiers({assetIdentifier}).empty();
}

// Removes a placed file that no download will save or delete; a failure is only logged (the
// file manager removes it later).
void removeQuietly(FileManager& fileManager, const FileClaim& placedFile) {
  if (auto error = fileManager.removePlacedItem(placedFile)) {
    logLine("Could not remove " + placedFile.url().path() + ": " + error->localizedDescription);
  }
}

// Places the finished file at `location` in the documents directory under `filename` (see
// DownloadManager's comment), journals it, and completes `task` with it; or fails the task.
void placeInDocuments(DownloadJournalRecorder& recorder, FileManager& fileManager, DownloadTask& task,
                      const URL& location, const URL& documents, const std::string& filename) {
  URL target = documents.appendingPathComponent(filename);
  logLine("Download finished for url " + location.path() + " moving to " + target.absoluteString());
  if (!fileManager.fileExists(location.path())) {
    logLine("Source file does not exist " + location.absoluteString());
  }
  // Placed under the file name, replacing a leftover there. A folder of that name, or a file
  // that a download of this process or another still holds, is kept: the file then goes under
  // the first variant name where nothing is.
  FileClaimRef placedFile;
  int number = 0;
  for (;;) {
    auto placing = fileManager.placeItem(location, target);
    if (!placing.ok()) {
      task.fail(placing.error());
      return;
    }
    placedFile = placing.value();
    if (placedFile) break;
    logLine("File exists at: " + target.path());
    do {
      if (++number > kMaxVariantNumber) {
        task.fail(makeError(kFileErrorDomain, EEXIST,
                             "No free name for \"" + filename + "\" in " + documents.path()));
        return;
      }
      target = documents.appendingPathComponent(variantName(filename, number));
    } while (fileManager.fileExists(target.path()));
    logLine("Download finished for url " + location.path() + " moving to " + target.absoluteString());
  }
  if (placedFile->replacedLeftover()) logLine("File exists at: " + target.path());
  // Journaled before the transfer's body goes (once this call returns), so that a process that
  // ends from here on leaves a finished file to save, not a download to start again.
  recorder.finished(task.id(), *placedFile);
  // Cancelled while the file was placed: it is nobody's, so it goes rather than stay behind.
  if (!task.completeAt(placedFile)) removeQuietly(fileManager, *placedFile);
}


}  // namespace

struct DownloadManager::State {
  // The registry guard. Never held while a delegate runs, a queue is waited for or the session
  // is called.
  Mutex registryMutex;
  std::map<int64_t, DownloadTaskRef> downloads GUARDED_BY(registryMutex);
  std::map<int64_t, DownloadManagerDelegateRef> delegates GUARDED_BY(registryMutex);
  // Transfer identifier -> task id, for finding an event's task. Kept while the task is
  // registered, even once its `downloadTask` was cleared by a cancel.
  std::map<uint64_t, int64_t> transfers GUARDED_BY(registryMutex);
  // The downloads that are streams, kept while the task is registered (after its end too, so
  // that the end of its playlist's own transfer is not taken for the download's), and the
  // transfers of `transfers` that are a stream's.
  std::map<int64_t, std::shared_ptr<HLSStreamDownload>> streams GUARDED_BY(registryMutex);
  std::set<uint64_t> streamTransfers GUARDED_BY(registryMutex);
  // The options each registered download was started with, and what an earlier process stored
  // of a stream taken back.
  std::map<int64_t, DownloadOptions> options GUARDED_BY(registryMutex);
  std::map<int64_t, std::set<std::string>> storedBefore GUARDED_BY(registryMutex);
  // Transfers stopped by a pause whose end has not come yet: that end (a cancellation) is the
  // pause's, not the download's.
  std::set<uint64_t> pausedTransfers GUARDED_BY(registryMutex);

  // Held while an id is chosen, so that no two downloads of this process choose at once.
  Mutex idMutex;
  std::optional<int64_t> lastId GUARDED_BY(idMutex);

  Mutex sessionMutex;  // makes the session exactly once
  URLSessionRef session GUARDED_BY(sessionMutex);

  // The queues of the dispatch the manager was made under. Kept, so that a transfer ending after
  // a host has put its platform away still has queues to report on; the queues and not the
  // dispatch itself, which holds the work of every queue (the progress reporter's next pass,
  // holding the plugin, which holds this manager) until it goes.
  DispatchQueueRef mainQueue;
  DispatchQueueRef removalQueue;
  // Flushes the start records, one job after another, so that the transfers resume in the order
  // their downloads were started (the transfer service starts them in that order).
  DispatchQueueRef startsQueue;

  DispatchQueueRef downloadsQueue;

  // The journal of the platform the manager was made under (kept like the queues).
  std::unique_ptr<DownloadJournalRecorder> recorder;
  // Entries taken from the journal for a recovery to come (holdDownloadsToTakeBack).
  Mutex recoveryMutex;
  std::vector<DownloadJournalEntry> heldForRecovery GUARDED_BY(recoveryMutex);
  // Set by leaveForLater: the journal entries stay, whatever ends from then on.
  std::atomic<bool> leftForLater{false};

  // Drops the journal entry of a download whose end has been told, unless the host is going
  // down: that end is the host's, not the download's.
  void endInJournal(int64_t id) {
    if (Platform::current() && !leftForLater.load()) recorder->ended(id);
  }

  // The current Unix second, or one more than the last id given, whichever is greater: the last
  // id given by any process of the app, as the journal they share chooses and records it in one
  // step (and above every id in it, so that a download taken back later never shares an id with
  // a new one).
  int64_t nextId(int64_t now) EXCLUDES(idMutex) {
    MutexLock lock(idMutex);
    const int64_t id = recorder->reserveId(lastId && *lastId >= now ? *lastId + 1 : now);
    lastId = id;
    return id;
  }

  void keepIdsAbove(int64_t id) EXCLUDES(idMutex) {
    MutexLock lock(idMutex);
    if (!lastId || *lastId < id) lastId = id;
  }

  // Registers `task` (with its transfer, if any) and `delegate`; false, registering nothing, when
  // a download of that id is registered already.
  bool registerTaken(const DownloadTaskRef& task, const DownloadManagerDelegateRef& delegate,
                     const URLSessionDownloadTaskRef& transfer) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    if (downloads.count(task->id()) != 0) return false;
    downloads[task->id()] = task;
    delegates[task->id()] = delegate;
    if (transfer) transfers[transfer->taskIdentifier()] = task->id();
    return true;
  }

  // Ends waiting to be told on the main queue, in the order they came, and whether a job that
  // tells them is on its way there.
  struct WaitingEnd {
    DownloadTaskRef task;
    bool finished;
  };
  Mutex endsMutex;
  std::deque<WaitingEnd> waitingEnds GUARDED_BY(endsMutex);
  bool endsJobPosted GUARDED_BY(endsMutex) = false;
  // Test only (NUVREL_TEST_GROUP_FIRST_ENDS=n): the first n ends wait until all have come, then
  // are told as one group, so that a test can stop a group's save at any step.
  size_t firstEndsHeld GUARDED_BY(endsMutex) = heldEndsFromEnvironment();

  static size_t heldEndsFromEnvironment() {
    const char* count = std::getenv("NUVREL_TEST_GROUP_FIRST_ENDS");
    return count != nullptr ? static_cast<size_t>(std::max(0, std::atoi(count))) : 0;
  }

  // Tells the delegate of `task`'s end on the main queue, then drops its journal entry. An end
  // told once the platform is shut down is the host's end, not the download's: its entry stays,
  // for a later process to take back. Ends that wait on the main queue together are told
  // together (tellWaitingEnds).
  void tellEnd(const std::shared_ptr<DownloadManager>& self, const DownloadTaskRef& task, bool finished)
      EXCLUDES(endsMutex) {
    {
      MutexLock lock(endsMutex);
      waitingEnds.push_back({task, finished});
      if (firstEndsHeld > 0) {
        if (waitingEnds.size() < firstEndsHeld) return;
        firstEndsHeld = 0;
      }
      if (endsJobPosted) return;
      endsJobPosted = true;
    }
    mainQueue->async([self] { self->state_->tellWaitingEnds(self); });
  }

  // Tells the ends waiting now, at most kMaxEndsTold of them: consecutive finished downloads of
  // one delegate as one group (their saves share the library's flushes), each other end alone.
  // A group never waits for ends yet to come, and ends that come meanwhile are told by a job of
  // their own, after whatever else the main queue has to do.
  void tellWaitingEnds(const std::shared_ptr<DownloadManager>& self) EXCLUDES(endsMutex) {
    std::vector<WaitingEnd> ends;
    bool more = false;
    {
      MutexLock lock(endsMutex);
      while (!waitingEnds.empty() && ends.size() < kMaxEndsTold) {
        ends.push_back(std::move(waitingEnds.front()));
        waitingEnds.pop_front();
      }
      more = endsJobPosted = !waitingEnds.empty();
    }
    if (more) mainQueue->async([self] { self->state_->tellWaitingEnds(self); });
    std::vector<DownloadManagerDelegateRef> told;
    for (const auto& end : ends) told.push_back(takeDelegate(end.task->id()));
    for (size_t i = 0; i < ends.size();) {
      const DownloadManagerDelegateRef& delegate = told[i];
      std::vector<DownloadManagerDelegate::Finished> finished;
      for (size_t j = i; j < ends.size() && told[j] == delegate && ends[j].finished; ++j) {
        auto location = ends[j].task->snapshot().location;
        if (!delegate || !location) break;
        finished.push_back({ends[j].task, *location});
      }
      const size_t count = std::max<size_t>(finished.size(), 1);
      if (finished.size() > 1) {
        delegate->downloadsDidFinish(finished);
      } else if (finished.size() == 1) {
        delegate->downloadDidFinish(finished.front().task, finished.front().location);
      } else if (delegate) {
        delegate->downloadDidFailed(ends[i].task);
      }
      for (size_t k = i; k < i + count; ++k) {
        // The end is told, and a saved file deleted: a file still there is a leftover from now on.
        ends[k].task->takePlacedFile();
        endInJournal(ends[k].task->id());
      }
      i += count;
    }
  }

  // Where an event of `transfer` goes: its task, and its stream when the transfer is one of a
  // stream's (or, with `streamOwnsEnd`, when it is the playlist's own transfer of a stream).
  struct Route {
    DownloadTaskRef task;
    std::shared_ptr<HLSStreamDownload> stream;
    bool isStream = false;
  };
  Route routeOf(const URLSessionDownloadTask& transfer) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    Route route;
    auto found = transfers.find(transfer.taskIdentifier());
    if (found == transfers.end()) return route;
    auto task = downloads.find(found->second);
    if (task == downloads.end()) return route;
    route.task = task->second;
    auto stream = streams.find(found->second);
    route.isStream = stream != streams.end();
    if (route.isStream && streamTransfers.count(transfer.taskIdentifier()) != 0) route.stream = stream->second;
    return route;
  }

  DownloadTaskRef registeredTask(int64_t id) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    auto found = downloads.find(id);
    return found == downloads.end() ? nullptr : found->second;
  }

  std::shared_ptr<HLSStreamDownload> streamOf(int64_t id) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second;
  }

  // A transfer that continues paused `task` from `body` (or from zero), mapped to it.
  URLSessionDownloadTaskRef continuation(const URLSessionRef& session, const DownloadTask& task,
                                         const std::optional<URLSessionResumeData>& body) EXCLUDES(registryMutex) {
    auto url = URL::fromString(task.url());
    if (!session || !url) return nullptr;
    auto transfer = session->downloadTaskWithRequest(URLRequest{*url, task.headers()}, body);
    if (!transfer) return nullptr;
    MutexLock lock(registryMutex);
    if (downloads.count(task.id()) != 0) transfers[transfer->taskIdentifier()] = task.id();
    return transfer;
  }

  DownloadTaskRef taskFor(const URLSessionDownloadTask& transfer) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    auto found = transfers.find(transfer.taskIdentifier());
    if (found == transfers.end()) return nullptr;
    auto task = downloads.find(found->second);
    return task == downloads.end() ? nullptr : task->second;
  }

  // The delegate of download `id`, taken out of the registry: it is told of the end of the
  // download, and no later event of that download tells it anything. Each entry holds its
  // delegate (the plugin, which holds this manager), so an entry kept after the end would keep
  // both alive for good, one entry per download.
  DownloadManagerDelegateRef takeDelegate(int64_t id) EXCLUDES(registryMutex) {
    MutexLock lock(registryMutex);
    auto found = delegates.find(id);
    if (found == delegates.end()) return nullptr;
    DownloadManagerDelegateRef delegate = std::move(found->second);
    delegates.erase(found);
    return delegate;
  }

  // Drops the transfer mappings of task `id`.
  void forgetTransfersOf(int64_t id) REQUIRES(registryMutex) {
    for (auto it = transfers.begin(); it != transfers.end();) {
      if (it->second != id) {
        ++it;
        continue;
      }
      streamTransfers.erase(it->first);
      it = transfers.erase(it);
    }
  }

  // The removal proper, on `downloadsQueue`.
  void removeFromRegistry(int64_t key) EXCLUDES(registryMutex) {
    assertOnQueue(*downloadsQueue, "DownloadManager::State::removeFromRegistry");
    DownloadTaskRef task;
    DownloadManagerDelegateRef delegate;  // let go after the guard
    std::shared_ptr<HLSStreamDownload> stream;
    size_t left = 0;
    {
      MutexLock lock(registryMutex);
      auto found = downloads.find(key);
      if (found != downloads.end()) {
        task = std::move(found->second);
        downloads.erase(found);
        forgetTransfersOf(key);
        if (auto entry = streams.find(key); entry != streams.end()) {
          stream = std::move(entry->second);
          streams.erase(entry);
        }
        options.erase(key);
        storedBefore.erase(key);
        // A removed download is told nothing more (its events find no task).
        if (auto entry = delegates.find(key); entry != delegates.end()) {
          delegate = std::move(entry->second);
          delegates.erase(entry);
        }
      }
      left = downloads.size();
    }
    if (!task) {
      logLine("Attempted to remove non-existent download with key " + std::to_string(key) + ".");
      return;
    }
    auto transfer = task->takeDownloadTask();
    if (transfer && transfer->state() == URLSessionTaskState::running) transfer->cancel();
    if (stream) stream->stop(true);
    recorder->ended(key);
    logLine("Removed and cleaned up download with key " + std::to_string(key) + ". Downloads left: " +
            std::to_string(left));
  }
};

DownloadManager::DownloadManager() : state_(std::make_unique<State>()) {
  auto dispatch = Platform::current()->dispatch;
  if (!dispatch) {
    std::fprintf(stderr, "DownloadManager: no Dispatch is installed in the Platform\n");
    std::abort();
  }
  state_->mainQueue = dispatch->mainQueue();
  state_->removalQueue = dispatch->globalQueue(QualityOfService::userInitiated);
  state_->startsQueue = dispatch->makeSerialQueue("nuvrel.journal-starts");
  state_->downloadsQueue = dispatch->makeSerialQueue(kDownloadsQueueLabel);
  state_->recorder = std::make_unique<DownloadJournalRecorder>(Platform::current()->journal);
}

DownloadManager::~DownloadManager() = default;

std::vector<DownloadTaskRef> DownloadManager::getDownloads() {
  std::vector<DownloadTaskRef> tasks;
  MutexLock lock(state_->registryMutex);
  tasks.reserve(state_->downloads.size());
  for (const auto& entry : state_->downloads) tasks.push_back(entry.second);
  return tasks;
}

std::vector<DownloadTaskRef> DownloadManager::getActiveDownloads() {
  std::vector<DownloadTaskRef> active;
  for (auto& task : getDownloads()) {
    if (task->snapshot().status == DownloadStatus::downloading) active.push_back(std::move(task));
  }
  return active;
}

size_t DownloadManager::downloadsUnderWay() {
  std::vector<DownloadTaskRef> waiting;  // statuses read after the guard
  {
    MutexLock lock(state_->registryMutex);
    for (const auto& [id, delegate] : state_->delegates) {
      if (auto task = state_->downloads.find(id); task != state_->downloads.end()) waiting.push_back(task->second);
    }
  }
  return static_cast<size_t>(std::count_if(waiting.begin(), waiting.end(), [](const DownloadTaskRef& task) {
    return task->snapshot().status != DownloadStatus::paused;
  }));
}

void DownloadManager::removeDelegate(int64_t key) {
  DownloadManagerDelegateRef removed;  // let go after the guard
  MutexLock lock(state_->registryMutex);
  auto found = state_->delegates.find(key);
  if (found == state_->delegates.end()) return;
  removed = std::move(found->second);
  state_->delegates.erase(found);
}

void DownloadManager::removeDownload(int64_t key) {
  auto self = shared_from_this();
  // The hop through the user-initiated global queue looks like a detour (`downloadsQueue` alone
  // would order the removals) and is kept on purpose: it is the order the class comment
  // promises, and the caller, often the main queue, never waits for `downloadsQueue`.
  state_->removalQueue->async([self, key] {
    self->state_->downloadsQueue->sync([&] { self->state_->removeFromRegistry(key); });
  });
}

DownloadTaskRef DownloadManager::startDownloadFileBy(const std::string& url, const std::string& album,
                                                     const std::string& filename,
                                                     const DownloadManagerDelegateRef& delegate) {
  return startDownloadFileBy(url, album, filename, delegate, DownloadOptions{});
}

DownloadTaskRef DownloadManager::startDownloadFileBy(const std::string& url, const std::string& album,
                                                     const std::string& filename,
                                                     const DownloadManagerDelegateRef& delegate,
                                                     const DownloadOptions& options) {
  auto downloadURL = URL::fromString(url);
  if (!downloadURL || !downloadURL->isHTTPFamily()) return nullptr;
  logLine("starting download " + downloadURL->redactedString());

  const int64_t now = Platform::current()->clock->unixSeconds();
  const HTTPHeaderFields& headers = options.headers;
  auto task = std::make_shared<DownloadTask>(state_->nextId(now), url, album, filename, headers);
  logLine("task id " + std::to_string(task->id()));

  auto currentSession = session();
  URLSessionDownloadTaskRef transfer =
      currentSession ? currentSession->downloadTaskWithRequest(URLRequest{*downloadURL, headers}, std::nullopt)
                     : nullptr;
  task->update([&](DownloadTask::Fields& fields) { fields.downloadTask = transfer; });

  // Registered before the transfer starts, so that every event finds the task.
  DownloadTaskRef replacedTask;
  DownloadManagerDelegateRef replacedDelegate;
  {
    MutexLock lock(state_->registryMutex);
    auto& taskSlot = state_->downloads[task->id()];
    replacedTask = std::exchange(taskSlot, task);
    if (replacedTask) state_->forgetTransfersOf(task->id());
    auto& delegateSlot = state_->delegates[task->id()];
    replacedDelegate = std::exchange(delegateSlot, delegate);
    if (transfer) state_->transfers[transfer->taskIdentifier()] = task->id();
    state_->options[task->id()] = options;
  }
  const bool journaled = state_->recorder->journals();
  state_->recorder->started(*task, options.maxHeight.value_or(0), /*flushed=*/!journaled);
  // Marked before the transfer starts: a transfer that ends at once must not find its
  // completed status overwritten. A cancel that came in between has taken the transfer, which
  // then stays suspended.
  if (!task->markDownloading() || !transfer) return task;
  if (!journaled) {
    transfer->resume();
    return task;
  }
  // The transfer starts once its record is durable. The flush runs off the main queue (the
  // flushes of the starts made meanwhile share it); the transfer is resumed back on the main
  // queue, where cancels run, unless a cancel has taken it by then.
  auto self = shared_from_this();
  state_->startsQueue->async([self, task, transfer] {
    self->state_->recorder->flush();
    self->state_->mainQueue->async([task, transfer] {
      // Not when a cancel has taken the transfer, nor when a pause came first (its resume
      // starts a transfer of its own).
      const auto fields = task->snapshot();
      if (fields.downloadTask == transfer && fields.status == DownloadStatus::downloading) transfer->resume();
    });
  });
  return task;
}

void DownloadManager::cancelDownloadFileBy(int64_t id) {
  DownloadTaskRef task;
  {
    MutexLock lock(state_->registryMutex);
    auto found = state_->downloads.find(id);
    if (found == state_->downloads.end()) return;
    task = found->second;
  }
  task->cancel();
  // Every partial file of a stream goes: those of its running stream, or those an earlier
  // process stored for it when its playlist has not come back yet.
  if (auto stream = state_->streamOf(id)) {
    stream->stop(true);
  } else if (auto platform = Platform::current()) {
    auto documents = platform->fileManager->documentsDirectory();
    std::error_code ignored;
    if (documents.ok()) {
      std::filesystem::remove_all(std::filesystem::path(documents.value().path()) / kStreamsFolderName / std::to_string(id),
                                  ignored);
    }
  }
  state_->recorder->ended(id);
  // Taking the delegate entry decides it: a cancel that takes it comes before the end is told,
  // so nobody will save or delete a file the download placed, and it goes now. An end already
  // being told (the entry gone) saves and deletes its file itself.
  if (state_->takeDelegate(id)) removePlacedFileOf(*task);
  removeDownload(id);
}

DownloadManager::PauseAnswer DownloadManager::pauseDownloadFileBy(int64_t id) {
  auto task = state_->registeredTask(id);
  if (!task) return PauseAnswer::noSuchDownload;
  // A stream's many transfers are not stopped and kept as one body is: refused rather than
  // reported paused while its segments go on.
  if (state_->streamOf(id)) return PauseAnswer::stream;
  if (!task->pause()) {
    switch (task->snapshot().status) {
      case DownloadStatus::paused:
        return PauseAnswer::done;
      case DownloadStatus::completed:
        return PauseAnswer::saving;
      default:
        return PauseAnswer::ended;
    }
  }
  auto transfer = task->snapshot().downloadTask;
  if (transfer) {
    MutexLock lock(state_->registryMutex);
    state_->pausedTransfers.insert(transfer->taskIdentifier());
  }
  state_->recorder->pausedOrResumed(id, true, transfer ? transfer->resumeData() : std::nullopt);
  logLine("paused download " + std::to_string(id));
  // The body is kept; the end that follows tells where it stands (didCompleteWithError).
  if (transfer) transfer->cancelByProducingResumeData();
  return PauseAnswer::done;
}

DownloadManager::PauseAnswer DownloadManager::resumeDownloadFileBy(int64_t id) {
  auto task = state_->registeredTask(id);
  if (!task) return PauseAnswer::noSuchDownload;
  if (!task->resumeDownloading()) {
    switch (task->snapshot().status) {
      case DownloadStatus::downloading:
      case DownloadStatus::unknown:
        return PauseAnswer::done;
      case DownloadStatus::completed:
        return PauseAnswer::saving;
      default:
        return PauseAnswer::ended;
    }
  }
  state_->recorder->pausedOrResumed(id, false, std::nullopt);
  logLine("resuming download " + std::to_string(id));
  auto transfer = task->snapshot().downloadTask;
  bool stopping = false;
  if (transfer) {
    MutexLock lock(state_->registryMutex);
    stopping = state_->pausedTransfers.count(transfer->taskIdentifier()) != 0;
  }
  // The stop is under way: the continuation starts from what it leaves, once it has ended.
  if (stopping) return PauseAnswer::done;
  if (transfer && transfer->state() == URLSessionTaskState::suspended) {
    // Taken back paused: the transfer made then continues the journal's body.
    transfer->resume();
    return PauseAnswer::done;
  }
  auto next = state_->continuation(session(), *task, transfer ? transfer->resumeData() : std::nullopt);
  task->update([&](DownloadTask::Fields& fields) { fields.downloadTask = next; });
  if (next) next->resume();
  return PauseAnswer::done;
}

void DownloadManager::removePlacedFileOf(DownloadTask& task) {
  auto placedFile = task.takePlacedFile();
  if (!placedFile) return;  // not placed yet: the placing sees the cancel and removes it
  // Once the platform is shut down the file stays; the file manager removes it at the next start.
  if (auto platform = Platform::current()) removeQuietly(*platform->fileManager, *placedFile);
}

void DownloadManager::cancelAll() {
  std::map<int64_t, DownloadTaskRef> downloads;
  std::map<int64_t, DownloadManagerDelegateRef> delegates;
  std::map<int64_t, std::shared_ptr<HLSStreamDownload>> streams;
  {
    // Emptied first: the ends of the cancelled transfers must find no task and no delegate.
    MutexLock lock(state_->registryMutex);
    downloads.swap(state_->downloads);
    delegates.swap(state_->delegates);
    streams.swap(state_->streams);
    state_->transfers.clear();
    state_->streamTransfers.clear();
    state_->options.clear();
    state_->storedBefore.clear();
  }
  for (auto& [id, stream] : streams) stream->stop(true);
  for (auto& [id, task] : downloads) {
    task->cancel();
    state_->recorder->ended(id);
    if (delegates.count(id) != 0) removePlacedFileOf(*task);
  }
}

void DownloadManager::leaveForLater() {
  state_->leftForLater.store(true);
  std::map<int64_t, DownloadTaskRef> downloads;  // let go after the guard
  std::map<int64_t, DownloadManagerDelegateRef> delegates;
  std::map<int64_t, std::shared_ptr<HLSStreamDownload>> streams;
  {
    MutexLock lock(state_->registryMutex);
    downloads.swap(state_->downloads);
    delegates.swap(state_->delegates);
    streams.swap(state_->streams);
    state_->transfers.clear();
    state_->streamTransfers.clear();
    state_->options.clear();
    state_->storedBefore.clear();
  }
  // A stream's stored resources stay in its folder, for the recovery.
  for (auto& [id, stream] : streams) stream->stop(false);
  state_->recorder->leaveTransfersForLater();
}

URLSessionRef DownloadManager::session() {
  MutexLock lock(state_->sessionMutex);
  if (!state_->session) {
    auto platform = Platform::current();
    std::optional<std::string> bundleIdentifier;
    if (platform->bundle) bundleIdentifier = platform->bundle->bundleIdentifier();
    if (!bundleIdentifier || bundleIdentifier->empty()) bundleIdentifier = kFallbackBundleIdentifier;
    if (platform->urlSessions) {
      state_->session = platform->urlSessions->backgroundSession(*bundleIdentifier + ".downloads", weak_from_this());
    }
  }
  return state_->session;
}

void DownloadManager::didWriteData(URLSession& session, URLSessionDownloadTask& transfer, int64_t,
                                   int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) {
  assertOnQueue(session.delegateQueue(), "DownloadManager::didWriteData");
  auto route = state_->routeOf(transfer);
  if (route.stream) {
    route.stream->didWriteData(transfer, totalBytesWritten, totalBytesExpectedToWrite);
    return;
  }
  auto task = route.task;
  if (route.isStream) return;  // the playlist's own transfer: its bytes are no segment's
  if (!task) {
    // The doubled letter is the log line's established text, which readers of the log match.
    logLine("Download nnot found for progress update");
    return;
  }
  // Journaled first: bytes a script has seen are bytes a later process can continue from.
  if (state_->recorder->active()) {
    auto platform = Platform::current();
    state_->recorder->progressed(task->id(), transfer.resumeData(), platform ? platform->clock->unixSeconds() : 0);
  }
  task->recordProgress(totalBytesWritten, totalBytesExpectedToWrite, transfer.fractionCompleted());
}

void DownloadManager::didFinishDownloadingTo(URLSession& session, URLSessionDownloadTask& transfer,
                                             const URL& location) {
  assertOnQueue(session.delegateQueue(), "DownloadManager::didFinishDownloadingTo");
  auto route = state_->routeOf(transfer);
  if (route.stream) {
    route.stream->didFinishDownloadingTo(transfer, location);
    return;
  }
  auto task = route.task;
  if (!task || route.isStream) return;
  // A download cancelled while its last bytes arrived is not handed on: its file would stay in
  // the documents directory with nobody to save or delete it. The service removes it instead.
  if (task->snapshot().reason.kind() == DownloadReason::Kind::cancelled) return;
  // The log texts here are the established ones, odd wording included: readers of the log
  // match them.
  logLine("Download completed do something with files? " + std::to_string(task->id()));

  // Nothing is touched for a name that would land outside the documents directory.
  const auto filename = task->snapshot().filename;
  if (auto problem = fileNameProblem(filename)) {
    task->fail(std::move(problem));
    return;
  }
  // A transfer can end while its host shuts the platform down: nothing stores its file then.
  auto platform = Platform::current();
  if (!platform) {
    task->fail(makeError(kFileErrorDomain, EINVAL, "No file manager is available to store the download."));
    return;
  }
  auto fileManager = platform->fileManager;
  auto documents = fileManager->documentsDirectory();
  if (!documents.ok()) {
    task->fail(documents.error());
    return;
  }
  // A playlist is the download's first body only: the stream fetches the rest.
  if (startStream(task, transfer, location, documents.value())) return;
  placeInDocuments(*state_->recorder, *fileManager, *task, location, documents.value(), *filename);
}

void DownloadManager::didCompleteWithError(URLSession& session, URLSessionDownloadTask& transfer,
                                           const ErrorRef& error) {
  assertOnQueue(session.delegateQueue(), "DownloadManager::didCompleteWithError");
  auto route = state_->routeOf(transfer);
  if (route.stream) {
    route.stream->didCompleteWithError(transfer, error);
    return;
  }
  auto task = route.task;
  // The playlist's own transfer of a stream: the stream tells the download's end.
  if (!task || route.isStream) return;
  bool pauseEnded = false;
  {
    MutexLock lock(state_->registryMutex);
    pauseEnded = state_->pausedTransfers.erase(transfer.taskIdentifier()) != 0;
  }
  const auto now = task->snapshot();
  if (error && pauseEnded && error->code == kURLErrorCancelled && !now.reason.errorPayload() &&
      now.reason.kind() != DownloadReason::Kind::cancelled) {
    // The end of the transfer a pause stopped: its body stays where its resume data says.
    const auto body = transfer.resumeData();
    if (now.status == DownloadStatus::paused) {
      state_->recorder->pausedOrResumed(task->id(), true, body);
    } else if (now.status == DownloadStatus::downloading) {
      // Resumed while it stopped: continued from what it left.
      auto next = state_->continuation(this->session(), *task, body);
      task->update([&](DownloadTask::Fields& fields) { fields.downloadTask = next; });
      if (next) next->resume();
    }
    return;
  }
  bool finished = false;
  if (error) {
    logLine("Download completed with error " + std::to_string(task->id()) + " " + error->localizedDescription);
    task->fail(error);
  } else {
    finished = task->snapshot().status == DownloadStatus::completed;
  }
  // The delegate and the location are read when the notification runs.
  state_->tellEnd(shared_from_this(), task, finished);
}

bool DownloadManager::startStream(const DownloadTaskRef& task, URLSessionDownloadTask& transfer, const URL& location,
                                  const URL& documents) {
  std::string head(kPlaylistHeadBytes, '\0');
  {
    std::ifstream in(location.path(), std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  }
  if (!HLSPlaylist::looksLikePlaylist(head)) return false;

  HLSStreamDownload::Settings settings;
  settings.folder = std::filesystem::path(documents.path()) / kStreamsFolderName / std::to_string(task->id());
  {
    MutexLock lock(state_->registryMutex);
    if (auto found = state_->options.find(task->id()); found != state_->options.end()) {
      settings.maxHeight = found->second.maxHeight;
    }
    if (auto found = state_->storedBefore.find(task->id()); found != state_->storedBefore.end()) {
      settings.storedBefore = found->second;
    }
  }
  std::string text;
  if (!HLSStreamDownload::readPlaylist(location.path(), settings.limits.maxBytes, text)) {
    task->fail(makeError(kURLErrorDomain, kURLErrorBadServerResponse,
                         "The stream's playlist is larger than " + std::to_string(settings.limits.maxBytes) +
                             " bytes."));
    return true;
  }
  // The owner is this manager, through its private base.
  auto self = shared_from_this();
  std::shared_ptr<HLSStreamDownload::Owner> owner(self, static_cast<HLSStreamDownload::Owner*>(self.get()));
  auto stream = std::make_shared<HLSStreamDownload>(task->id(), owner, std::move(settings));
  {
    MutexLock lock(state_->registryMutex);
    if (state_->downloads.count(task->id()) == 0) return true;  // removed meanwhile
    state_->streams[task->id()] = stream;
  }
  logLine("Download " + std::to_string(task->id()) + " is a stream");
  task->recordProgress(0, kTransferSizeUnknown, 0.0);
  // Relative URIs are resolved against the URL the playlist came from, after its redirects.
  auto body = transfer.resumeData();
  std::optional<URL> playlistURL;
  if (body && !body->entityURL.empty()) playlistURL = URL::fromString(body->entityURL);
  if (!playlistURL) playlistURL = URL::fromString(task->url());
  stream->start(text, *playlistURL);
  return true;
}

URLSessionDownloadTaskRef DownloadManager::makeStreamTransfer(int64_t id, const URL& url) {
  auto currentSession = session();
  if (!currentSession) return nullptr;
  auto task = state_->registeredTask(id);
  if (!task) return nullptr;
  // Every request of a stream (playlists, keys, segments) is made here, in the download's own
  // session as its first request was: what a download's requests carry, its stream's carry too,
  // and the script's header fields go to the origin of the URL it gave only.
  auto downloadURL = URL::fromString(task->url());
  URLRequest request{url, {}};
  if (downloadURL && url.hasSameOrigin(*downloadURL)) request.headers = task->headers();
  auto transfer = currentSession->downloadTaskWithRequest(request, std::nullopt);
  if (!transfer) return nullptr;
  MutexLock lock(state_->registryMutex);
  if (state_->downloads.count(id) == 0) return nullptr;
  state_->transfers[transfer->taskIdentifier()] = id;
  state_->streamTransfers.insert(transfer->taskIdentifier());
  return transfer;
}

void DownloadManager::streamProgressed(int64_t id, int64_t bytesDownloaded, int64_t totalBytes) {
  auto task = state_->registeredTask(id);
  if (!task) return;
  const double fraction =
      totalBytes > 0 ? std::min(1.0, static_cast<double>(bytesDownloaded) / static_cast<double>(totalBytes)) : 0.0;
  task->recordProgress(bytesDownloaded, totalBytes, fraction);
}

void DownloadManager::streamResourcesStored(int64_t id, const std::vector<std::string>& names) {
  auto platform = Platform::current();
  state_->recorder->streamStored(id, names, platform ? platform->clock->unixSeconds() : 0);
}

void DownloadManager::streamFinished(int64_t id, const URL& file) {
  auto task = state_->registeredTask(id);
  if (!task || task->snapshot().reason.kind() == DownloadReason::Kind::cancelled) return;
  auto platform = Platform::current();
  if (!platform) return;  // the host is going down: the journal keeps the download for later
  const auto filename = task->snapshot().filename;
  auto documents = platform->fileManager->documentsDirectory();
  if (auto problem = fileNameProblem(filename)) {
    task->fail(std::move(problem));
  } else if (!documents.ok()) {
    task->fail(documents.error());
  } else {
    logLine("Download completed do something with files? " + std::to_string(task->id()));
    placeInDocuments(*state_->recorder, *platform->fileManager, *task, file, documents.value(), *filename);
  }
  state_->tellEnd(shared_from_this(), task, task->snapshot().status == DownloadStatus::completed);
}

void DownloadManager::streamFailed(int64_t id, ErrorRef error) {
  auto task = state_->registeredTask(id);
  if (!task || task->snapshot().reason.kind() == DownloadReason::Kind::cancelled) return;
  logLine("Download completed with error " + std::to_string(id) + " " + error->localizedDescription);
  task->fail(std::move(error));
  state_->tellEnd(shared_from_this(), task, false);
}

void DownloadManager::noteEndTold(int64_t id) { state_->endInJournal(id); }

void DownloadManager::noteSaving(int64_t id) { state_->recorder->saving(id); }

void DownloadManager::noteAssetRequested(int64_t id, const std::string& assetIdentifier, bool flushed) {
  state_->recorder->assetRequested(id, assetIdentifier, flushed);
}

void DownloadManager::flushJournal() { state_->recorder->flush(); }

void DownloadManager::noteAssetSaved(int64_t id) { state_->recorder->assetSaved(id); }

std::optional<std::string> DownloadManager::savedAssetOf(int64_t id) { return state_->recorder->savedAsset(id); }

bool DownloadManager::holdDownloadsToTakeBack() {
  if (!Platform::current()) return false;
  std::vector<DownloadJournalEntry> fresh;
  for (auto& entry : state_->recorder->takeBack()) {
    state_->keepIdsAbove(entry.id);
    auto downloadURL = URL::fromString(entry.url);
    if (!downloadURL || !downloadURL->isHTTPFamily()) {
      state_->recorder->ended(entry.id);  // nothing to download: nothing to take back either
      continue;
    }
    fresh.push_back(std::move(entry));
  }
  MutexLock lock(state_->recoveryMutex);
  for (auto& entry : fresh) state_->heldForRecovery.push_back(std::move(entry));
  return !state_->heldForRecovery.empty();
}

void DownloadManager::letGoHeldDownloads() {
  std::vector<DownloadJournalEntry> held;
  {
    MutexLock lock(state_->recoveryMutex);
    held.swap(state_->heldForRecovery);
  }
  for (const auto& entry : held) state_->recorder->letGo(entry.id);
}

std::vector<DownloadTaskRef> DownloadManager::recoverDownloads(
    const DownloadManagerDelegateRef& delegate, const std::map<int64_t, HTTPHeaderFields>& freshHeaders) {
  std::vector<DownloadTaskRef> taken;
  auto platform = Platform::current();
  if (!platform) return taken;
  holdDownloadsToTakeBack();
  std::vector<DownloadJournalEntry> entries;
  {
    MutexLock lock(state_->recoveryMutex);
    entries.swap(state_->heldForRecovery);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (auto entry : entries) {
    auto downloadURL = URL::fromString(entry.url);  // an http or https URL: checked when held
    if (!downloadURL) {
      state_->recorder->ended(entry.id);
      continue;
    }
    bool rewrite = false;
    if (auto fresh = freshHeaders.find(entry.id); fresh != freshHeaders.end() && fresh->second != entry.headers) {
      entry.headers = fresh->second;
      rewrite = true;
    }
    auto task = std::make_shared<DownloadTask>(entry.id, entry.url, entry.album, entry.filename, entry.headers);
    if (entry.stage != DownloadJournalEntry::Stage::transferring) {
      // The previous process ended between the transfer and the strike of the entry (which comes
      // once the end has been told): the file is saved now, if it is still the one that transfer
      // left and the library lacks its asset; the end is told (again, maybe) either way.
      FileClaimRef claim;
      auto claiming = platform->fileManager->claimItem(URL::fileURL(entry.finishedPath));
      if (claiming.ok() && claiming.value() &&
          (entry.finishedIdentity.empty() || claiming.value()->identity() == entry.finishedIdentity)) {
        claim = claiming.value();
      }
      // The journal names the asset before its block commits: the library says whether it did.
      // A save that made its asset needs no file any more (only the album may be left to mend);
      // one whose block never committed saves the file again.
      const bool assetSaved = isInLibrary(*platform, entry.assetIdentifier);
      if (assetSaved) state_->recorder->assetSaved(entry.id);
      if (claim || assetSaved) {
        // The whole file is there: its size is both the bytes held and the total.
        const int64_t size = claim ? claim->size() : kTransferSizeUnknown;
        task->recordProgress(std::max<int64_t>(size, 0), size, size >= 0 ? 1.0 : 0.0);
        if (!state_->registerTaken(task, delegate, nullptr)) continue;
        task->markDownloading();
        if (!claim || !task->completeAt(claim)) {
          task->update([&](DownloadTask::Fields& fields) {
            fields.location = URL::fileURL(entry.finishedPath);
            fields.status = DownloadStatus::completed;
          });
        }
        logLine("Download " + std::to_string(task->id()) + " finished before its process ended; saving it");
        state_->tellEnd(shared_from_this(), task, true);
        taken.push_back(task);
        continue;
      }
      // The file is lost, or another's now: the download starts again.
      entry.stage = DownloadJournalEntry::Stage::transferring;
      entry.body = URLSessionResumeData{};
      entry.finishedPath.clear();
      entry.finishedIdentity.clear();
      entry.assetIdentifier.clear();
      rewrite = true;
    }
    if (entry.isStream) {
      // Its playlists are fetched again, and what its folder holds already is kept.
      MutexLock lock(state_->registryMutex);
      state_->storedBefore[entry.id] = std::set<std::string>(entry.streamStored.begin(), entry.streamStored.end());
      if (entry.maxHeight > 0) state_->options[entry.id].maxHeight = entry.maxHeight;
      entry.body = URLSessionResumeData{};
    } else if (entry.maxHeight > 0) {
      MutexLock lock(state_->registryMutex);
      state_->options[entry.id].maxHeight = entry.maxHeight;
    }
    if (rewrite) state_->recorder->retaken(entry);
    // Shown from the first report on as what the partial body holds, not as nothing.
    const bool bodyBegun = !entry.body.bodyPath.empty();
    const int64_t held = bodyBegun ? std::max<int64_t>(entry.body.bytesOnDisk, 0) : 0;
    const int64_t total = bodyBegun ? entry.body.expectedBytes : kTransferSizeUnknown;
    task->recordProgress(held, total, total > 0 ? std::min(1.0, static_cast<double>(held) / total) : 0.0);
    auto currentSession = session();
    URLSessionDownloadTaskRef transfer;
    if (currentSession) {
      transfer = currentSession->downloadTaskWithRequest(URLRequest{*downloadURL, entry.headers},
                                                         bodyBegun ? std::optional(entry.body) : std::nullopt);
    }
    task->update([&](DownloadTask::Fields& fields) { fields.downloadTask = transfer; });
    if (!state_->registerTaken(task, delegate, transfer)) continue;
    if (entry.paused) {
      // Taken back as it was left: paused, its transfer made and not started until a resume.
      task->pause();
      logLine("download " + std::to_string(task->id()) + " is paused at " + std::to_string(held) + " bytes");
      taken.push_back(task);
      continue;
    }
    logLine("resuming download " + std::to_string(task->id()) + " from " + std::to_string(entry.body.bytesOnDisk) +
            " bytes");
    if (task->markDownloading() && transfer) transfer->resume();
    taken.push_back(task);
  }
  return taken;
}

}  // namespace nuvrel
