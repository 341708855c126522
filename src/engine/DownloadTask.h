// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/DownloadReason.h"
#include "engine/DownloadStatus.h"
#include "platform/FileClaim.h"
#include "platform/ThreadAnnotations.h"
#include "platform/URL.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The record of one download, shared by the manager's registry, the plugin and the work items
// that carry it between queues.
//
// States, as (status, reason), and the transitions between them:
//
//   made         unknown, NONE           registered; its transfer not yet resumed
//   downloading  downloading, NONE       the transfer runs
//   paused       paused, NONE            asked for by the caller: the transfer is stopped, its
//                                        partial body kept for the transfer that resumes it
//   completed    completed, NONE         the file lies at `location`, claimed by the task
//   failed       failed, ERROR: <error>  the transfer or the placing of its file failed
//   cancelled    failed, CANCELLED       asked for by the caller; the transfer is stopped
//
//   made                  -> downloading  markDownloading()
//   made, downloading     -> paused       pause()   (made: taken back paused from the journal)
//   paused                -> downloading  resumeDownloading()
//   downloading, paused   -> completed    completeAt(placedFile)  (paused: the last bytes came
//                                                                  before the transfer stopped)
//   any                   -> failed       fail(error)
//   any                   -> cancelled    cancel()
//
// Every other transition is refused: the method yields false and changes nothing. So a cancelled
// task is never marked downloading, paused nor completed again, and a completed or failed one is
// not marked downloading again. `fail` is taken in every state because the session's report of a
// transfer's end is the last word on it: a cancelled task whose transfer then ends with the
// cancellation error keeps its failed status and shows that error as its reason. (The manager
// does not hand a paused task the cancellation that its pause caused.) `queued` is never
// entered.
//
// Threads: every member may be called from any thread. The mutable fields are read and written
// under the task's one guard, each transition in one step; `snapshot()` copies the fields in one
// step and `update()` writes them in one, so that a description of the task never mixes values
// from before and after a transition. The guard is never held while the session or a delegate is called, nor while a
// replaced value (an error, a claim, a transfer) is destroyed.
class DownloadTask final {
 public:
  // The fields that change over a task's life. Read together through `snapshot()`, written
  // together through `update()`.
  struct Fields {
    std::optional<std::string> filename;
    std::optional<std::string> album;
    DownloadStatus status = DownloadStatus::unknown;
    DownloadReason reason = DownloadReason::none();
    std::optional<URL> location;
    double progress = 0.0;
    int64_t totalBytes = 0;
    int64_t bytesDownloaded = 0;
    // The session's transfer of this task, until a cancel or the removal takes it.
    URLSessionDownloadTaskRef downloadTask;
    // Reserved fields of the task's public shape: kept and handed back, but nothing in the
    // system reads them (a transfer resumes from the session's own data, and the plugin
    // reports progress and ends through its own events).
    std::optional<std::vector<uint8_t>> resumeData;
    std::function<void(double)> onProgress;
    std::function<void(bool, ErrorRef)> onCompletion;
  };

  // Every field at one moment, with the task's id and URL.
  struct Snapshot : Fields {
    int64_t id = 0;
    std::string url;
  };

  // An absent `id` is taken from the platform clock: the Unix time in whole seconds.
  // `headers`: the header fields its transfers send (see URLRequest).
  DownloadTask(std::optional<int64_t> id, std::string url, std::optional<std::string> album,
               std::optional<std::string> filename, HTTPHeaderFields headers = {});
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  int64_t id() const { return id_; }
  // The URL text exactly as the caller gave it.
  const std::string& url() const { return url_; }
  // The header fields the script gave; never shown nor logged.
  const HTTPHeaderFields& headers() const { return headers_; }

  // All the fields at one moment, read under the guard in one step.
  Snapshot snapshot() const EXCLUDES(mutex_);
  // Changes fields in one step: `change` runs under the guard on the fields as they are, and
  // must not call the task. It checks nothing: it serves tasks made outside the manager (the
  // tests' and fakes' tasks, a task completed by hand) and the fields no transition owns; the
  // manager changes a task's state only through the transitions. The values replaced go after
  // the guard is let go.
  void update(const std::function<void(Fields&)>& change) EXCLUDES(mutex_);

  // --- transitions (see the table above) ---

  // made -> downloading. Marked before the transfer is resumed, so that a transfer that ends at
  // once never finds its end overwritten; false when the task has already left `made` (a cancel
  // that came first), and the transfer is then not to be resumed.
  bool markDownloading() EXCLUDES(mutex_);
  // made or downloading -> paused; false in any other state (already paused included).
  bool pause() EXCLUDES(mutex_);
  // paused -> downloading; false in any other state.
  bool resumeDownloading() EXCLUDES(mutex_);
  // Any -> failed, with `error` as the reason.
  void fail(ErrorRef error) EXCLUDES(mutex_);
  // Any -> cancelled: takes the transfer and stops it when it runs; of a paused task, the stopped
  // transfer is cancelled too, which removes the partial body it kept. Idempotent.
  void cancel() EXCLUDES(mutex_);
  // downloading or paused -> completed: sets `location` to the place of `placedFile` and keeps
  // the claim, in one step. False, and nothing kept, in any other state (a cancel came first)
  // or `placedFile` is null; the caller then removes the file.
  bool completeAt(FileClaimRef placedFile) EXCLUDES(mutex_);

  // The three figures of a transfer's progress report, set in one step.
  void recordProgress(int64_t bytesDownloaded, int64_t totalBytes, double progress) EXCLUDES(mutex_);
  // Clears `downloadTask` and yields what it held, in one step.
  URLSessionDownloadTaskRef takeDownloadTask() EXCLUDES(mutex_);

  // The claim on the file at `location` while the task holds it (from its completion until its
  // end has been told), else null.
  FileClaimRef placedFile() const EXCLUDES(mutex_);
  // Lets go of the claim and yields it: from then on the file is a leftover, which the next
  // download of its name replaces.
  FileClaimRef takePlacedFile() EXCLUDES(mutex_);

 private:
  const int64_t id_;
  const std::string url_;
  const HTTPHeaderFields headers_;

  mutable Mutex mutex_;
  Fields fields_ GUARDED_BY(mutex_);
  FileClaimRef placedFile_ GUARDED_BY(mutex_);
};

using DownloadTaskRef = std::shared_ptr<DownloadTask>;

}  // namespace nuvrel
