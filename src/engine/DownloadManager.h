// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/DownloadManagerDelegate.h"
#include "engine/DownloadOptions.h"
#include "engine/DownloadTask.h"
#include "engine/stream/HLSStreamDownload.h"
#include "platform/Dispatch.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The registry of downloads by id, with the delegate to notify for each, and the owner of the
// background session in which every transfer runs. Make it with std::make_shared: work items
// and the session refer back to it.
//
// Threads: every operation may be called from any thread. The registry guard covers
// `downloads` and `delegates`; it is never held while a delegate runs or while another queue is
// waited on. Removals run on the user-initiated global queue, then on `downloadsQueue`.
// Transfer callbacks run on the session's delegate queue (checked) and find their task by the
// transfer they come from; delegates are notified on the main queue, in the order the transfers
// ended.
// A finished file goes into the documents directory under the task's file name (a name that would
// leave that directory fails the task), claimed by its task until its end has been told. A
// leftover file of that name is replaced; a folder, or a file another download (of this process
// or another) has placed and not yet handed on, is kept, and the new one takes the first free
// variant name (see `variantName`). A cancel that comes before the end is told removes the file
// its own download placed, and only that file.
//
// A download whose body is an HLS playlist (it begins with #EXTM3U) is a stream: the same task,
// id and events, its body fetched by an HLSStreamDownload (in a folder of its own,
// `<documents>/.streams/<id>`) and, once joined into one MP4, placed in the documents directory
// and handed on exactly as a single file is.
//
// Ownership: a download's delegate entry holds the delegate (the plugin, which holds the
// manager) until the delegate has been told of the download's end, or the download is cancelled
// or removed; a finished download keeps neither alive.
class DownloadManager : public URLSessionDownloadDelegate,
                        private HLSStreamDownload::Owner,
                        public std::enable_shared_from_this<DownloadManager> {
 public:
  DownloadManager();
  ~DownloadManager() override;

  // All registered tasks, whatever their status, in registry order.
  std::vector<DownloadTaskRef> getDownloads();
  // The registered tasks whose status is `downloading`, in registry order.
  virtual std::vector<DownloadTaskRef> getActiveDownloads();
  // The downloads under way: registered and not yet told their end (transferring, or finished
  // and waiting for their save), paused ones aside. 0 once the last end has been told: its video
  // saved, or its failure told. Any thread.
  size_t downloadsUnderWay();
  void removeDelegate(int64_t key);
  // Returns at once; the task leaves the registry later.
  void removeDownload(int64_t key);
  // Registers and starts a download; nothing when `url` does not form an http or https URL.
  // The id is the clock's Unix second, or one more than the last id given if that is greater,
  // so two starts in one second never share an id.
  DownloadTaskRef startDownloadFileBy(const std::string& url, const std::string& album, const std::string& filename,
                                      const DownloadManagerDelegateRef& delegate);
  DownloadTaskRef startDownloadFileBy(const std::string& url, const std::string& album, const std::string& filename,
                                      const DownloadManagerDelegateRef& delegate, const DownloadOptions& options);
  void cancelDownloadFileBy(int64_t id);

  // What a pause or a resume came to.
  enum class PauseAnswer {
    done,            // done, or nothing to do (paused already, running already)
    noSuchDownload,  // no download of that id is registered
    saving,          // its transfer has finished: the file is being saved, nothing to pause
    ended,           // it has failed or was cancelled
    stream,          // its body is a stream, whose segments' transfers are not paused
  };
  // Stops the transfer of download `id`, keeping its partial body (journaled as paused): no
  // progress is reported for it until it is resumed. A transfer that finishes while it stops is
  // saved as usual.
  PauseAnswer pauseDownloadFileBy(int64_t id);
  // Continues a paused download from its partial body, as a retry would (Range and If-Range;
  // anything that does not prove the same entity starts it again from zero).
  PauseAnswer resumeDownloadFileBy(int64_t id);
  void cancelAll();
  // Leaves every registered download to a later process, for its `recoverDownloads`: the
  // registry is emptied without a cancel, and from now on no end is told to a delegate nor
  // takes a download out of the journal (the ends of a stopping transfer service included).
  void leaveForLater();

  // Holds, for a recoverDownloads to come, every download the platform's journal holds that no
  // running download owns (in this process or another); true when any is held, now or by an
  // earlier call. Held, they are nobody else's to take back.
  bool holdDownloadsToTakeBack();
  // Lets go of the downloads held for a recovery: they stay in the journal, for a later process
  // or a later recovery in this one.
  void letGoHeldDownloads();
  // Takes back the held downloads and every other download the journal holds that no running
  // download owns: each registered again under its own id with `delegate`, its transfer
  // continued from its partial body, or its end handed to the delegate as a finish when the
  // previous process ended between the transfer and the end being told: with the finished file
  // to save, or with the asset that process's save made, when the photo library holds the asset
  // its journal entry names (see savedAssetOf). Yields the tasks taken back, each with the bytes
  // it holds already (its partial body, or the whole finished file) and the total when it is
  // known (else -1). A download of `freshHeaders` sends those header fields from now on, in
  // place of the ones its journal entry kept (an expired token given again).
  std::vector<DownloadTaskRef> recoverDownloads(const DownloadManagerDelegateRef& delegate,
                                                const std::map<int64_t, HTTPHeaderFields>& freshHeaders = {});
  // The delegate's save of download `id` has begun.
  void noteSaving(int64_t id);
  // The save is about to apply the change block that makes asset `assetIdentifier`: journaled
  // before the block commits, so that a later process finds out whether it did.
  void noteAssetRequested(int64_t id, const std::string& assetIdentifier, bool flushed = true);
  // Makes the journal's records so far durable (those noted with `flushed` false).
  void flushJournal();
  // The save's asset is in the library (and the entry needs no durable drop).
  void noteAssetSaved(int64_t id);
  // The asset in the library that an earlier process's save of `id` made: the delegate files
  // it in its album, if it is not there yet, instead of saving the file a second time.
  std::optional<std::string> savedAssetOf(int64_t id);
  // The delegate has told scripts of the end of download `id`: its journal entry goes now, not
  // before, so that a process ending in between leaves the entry and a later recovery tells that
  // end again (an end told twice is better than one never told; the save is not done twice, as
  // the asset is looked up). (Kept when the platform is shut down or the downloads were left for
  // later: that end is the host's, not the download's.)
  void noteEndTold(int64_t id);

  // The background session, made on first use (bundle identifier + ".downloads").
  URLSessionRef session();

  // URLSessionDownloadDelegate, on the session's delegate queue.
  void didWriteData(URLSession& session, URLSessionDownloadTask& transfer, int64_t bytesWritten,
                    int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) override;
  void didFinishDownloadingTo(URLSession& session, URLSessionDownloadTask& transfer, const URL& location) override;
  void didCompleteWithError(URLSession& session, URLSessionDownloadTask& transfer, const ErrorRef& error) override;

 private:
  // Removes the file a cancelled task placed and still holds, if any.
  static void removePlacedFileOf(DownloadTask& task);

  // HLSStreamDownload::Owner.
  URLSessionDownloadTaskRef makeStreamTransfer(int64_t id, const URL& url) override;
  void streamProgressed(int64_t id, int64_t bytesDownloaded, int64_t totalBytes) override;
  void streamResourcesStored(int64_t id, const std::vector<std::string>& names) override;
  void streamFinished(int64_t id, const URL& file) override;
  void streamFailed(int64_t id, ErrorRef error) override;
  // Makes the download's body, the playlist at `location`, a stream; false when it is no playlist.
  bool startStream(const DownloadTaskRef& task, URLSessionDownloadTask& transfer, const URL& location,
                   const URL& documents);

  // Implementation-defined members follow (registry, guard, queue, id counter, ...).
  struct State;
  std::unique_ptr<State> state_;
};

using DownloadManagerRef = std::shared_ptr<DownloadManager>;

}  // namespace nuvrel
