// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/DownloadManager.h"
#include "engine/DownloadManagerDelegate.h"
#include "platform/Bridge.h"
#include "platform/Dispatch.h"
#include "platform/ThreadAnnotations.h"

namespace nuvrel {

// The plugin the bridge hosts under the name "Nuvrel": downloads videos in the background
// session, reports their progress to scripts, and saves each finished file into its album.
// Make it with std::make_shared: downloads and the progress reporter hold it while they run.
class Nuvrel : public BridgePlugin, public DownloadManagerDelegate, public std::enable_shared_from_this<Nuvrel> {
 public:
  Nuvrel(std::shared_ptr<Bridge> bridge, std::string pluginId, std::string pluginName);
  Nuvrel();
  ~Nuvrel() override = default;

  // Registration.
  std::string identifier() const override;
  std::string jsName() const override;
  std::vector<PluginMethod> pluginMethods() const override;
  // Runs the method on the calling thread, unless an earlier call waits for the user's answer
  // on access to the photo library: then the call waits too, and runs on the main queue once
  // the calls before it have run, so that a script's calls are handled, answered and given ids
  // in the order it made them.
  bool invokeMethod(const std::string& name, const BridgeCallRef& call) override;

  // The plugin's one manager, made on the first read from whichever thread.
  virtual DownloadManagerRef downloadManager();

  // Read and written on `progressCheckerQueue`; never call these from that queue.
  bool isProgressCheckerRunning();
  void setIsProgressCheckerRunning(bool running);

  // Launches the reporter's loop unless one runs; returns at once.
  void startCheckingProgress();
  // Clears `isProgressCheckerRunning` and returns once every earlier start step has run. A loop
  // that still runs goes on until it finds no active download.
  void stopCheckingProgress();

  // Script-callable methods; each settles its call exactly once.
  void getActiveDownloads(const BridgeCallRef& call);
  void cancel(const BridgeCallRef& call);
  void cancelAllDownloads(const BridgeCallRef& call);
  void saveVideo(const BridgeCallRef& call);
  // Takes back the downloads of this app that an earlier process left in the journal (see
  // DownloadManager::recoverDownloads); resolves with a TaskSnapshotMap of them. With nothing to
  // take back it resolves with the empty map and asks nothing; else it asks for access to the
  // photo library as saveVideo does, and a refusal leaves the downloads in the journal.
  void recoverDownloads(const BridgeCallRef& call);
  // {id}: stops the download, keeping its partial body, until `resume` (see
  // DownloadManager::pauseDownloadFileBy). Each resolves with {"id": id}, also when there was
  // nothing to do (paused already, running already); an unknown id rejects with "No such
  // download", a download whose transfer has finished (its video being saved) or that has ended
  // rejects saying so.
  void pause(const BridgeCallRef& call);
  void resume(const BridgeCallRef& call);

  // Runs `allowed` when the user allows access to the photo library, else `notAllowed`: at once,
  // or on the main queue once the user, asked first, has answered. While the question is open,
  // calls that come through invokeMethod wait.
  void checkAuthorization(std::function<void()> allowed, std::function<void()> notAllowed)
      EXCLUDES(callOrderMutex_);

  // DownloadManagerDelegate, on the main queue (checked).
  void downloadDidFinish(const DownloadTaskRef& task, const URL& location) override;
  void downloadDidFailed(const DownloadTaskRef& task) override;
  // The saves of the finished downloads go into the library as one group (their flushes and
  // commit shared); then each download's end is told as downloadDidFinish tells it, in order.
  void downloadsDidFinish(const std::vector<Finished>& finished) override;

 private:
  // What a save does in the library, given the downloaded file, its album and the asset an
  // earlier process made for it (if any); yields the asset the album holds, throws what failed.
  using LibrarySave = std::function<std::string(const URL& file, const std::string& album,
                                                const std::optional<std::string>& savedAsset)>;
  // How a finished download's save ended: the data of its "downloadComplete" event (its
  // snapshot, or the error that failed the save), and its asset when it was saved.
  struct SaveEnd {
    JSON event;
    std::optional<std::string> savedAsset;
  };
  // Saves the finished download with `save` and deletes its local copy.
  SaveEnd completeSave(const DownloadTaskRef& task, const URL& location, const LibrarySave& save);
  // Tells the end of a saved (or failed) download, hands a saved asset to the thumbnailer and
  // removes the download.
  void tellSaveEnded(const DownloadTaskRef& task, SaveEnd end);
  // The script-callable method `name`; false when there is none.
  bool runMethod(const std::string& name, const BridgeCallRef& call);
  // A permission question asked by checkAuthorization has its answer, and the waiting call went
  // on: the calls that came meanwhile run, in the order they came, until one asks again.
  void questionAnswered() EXCLUDES(callOrderMutex_);
  void startDownload(const BridgeCallRef& call, const std::string& url, const std::string& album,
                     const std::string& filename, const DownloadOptions& options);
  // One pass of the reporter's loop `generation`, run by an item of `queue`, the background
  // global queue (checked).
  void checkProgress(uint64_t generation, const DispatchQueue& queue);
  DispatchQueueRef backgroundQueue() const;

  void pauseOrResume(const BridgeCallRef& call, bool pausing);

  // The order of the calls across permission questions.
  Mutex callOrderMutex_;
  int openQuestions_ GUARDED_BY(callOrderMutex_) = 0;
  // Set while questionAnswered runs the waiting calls, which calls coming meanwhile join.
  bool runningWaitingCalls_ GUARDED_BY(callOrderMutex_) = false;
  std::deque<std::pair<std::string, BridgeCallRef>> waitingCalls_ GUARDED_BY(callOrderMutex_);

  std::once_flag downloadManagerOnce_;
  DownloadManagerRef downloadManager_;

  // Touched only by work items on `progressCheckerQueue_`: a serial queue guards them, so no
  // lock (and no annotation) does.
  bool isProgressCheckerRunning_ = false;
  // Names the loop that owns the flag; a loop whose generation is stale ends at its next pass,
  // so a start after a stop never leaves two loops emitting.
  uint64_t progressCheckerGeneration_ = 0;
  const DispatchQueueRef progressCheckerQueue_;
  // The main queue of the platform the plugin was made under: the manager's, on which the ends
  // of downloads are told.
  const DispatchQueueRef mainQueue_;
};

using NuvrelRef = std::shared_ptr<Nuvrel>;

}  // namespace nuvrel
