// SPDX-License-Identifier: MIT
#include "engine/DownloadTask.h"

#include <utility>

#include "platform/Platform.h"

namespace nuvrel {

// Keeps the record of one download and moves it between states under a single mutex. The
// conditional transitions test the old status and write the new one within one lock, so of a
// cancel and a completion that race, the later sees what the earlier left; failing and cancelling
// overwrite whatever they find. The id, URL and headers are fixed here and read without the lock.
DownloadTask::DownloadTask(std::optional<int64_t> id, std::string url, std::optional<std::string> album,
                           std::optional<std::string> filename, HTTPHeaderFields headers)
    : id_(id.has_value() ? *id : Platform::current()->clock->unixSeconds()),
      url_(std::move(url)),
      headers_(std::move(headers)) {
  fields_.filename = std::move(filename);
  fields_.album = std::move(album);
}

DownloadTask::Snapshot DownloadTask::snapshot() const {
  Snapshot snapshot;
  snapshot.id = id_;
  snapshot.url = url_;
  MutexLock lock(mutex_);
  // Assigns the base part alone, so the id and URL set above stay as they are.
  static_cast<Fields&>(snapshot) = fields_;
  return snapshot;
}

void DownloadTask::update(const std::function<void(Fields&)>& change) {
  Fields replaced;  // goes after the guard is let go
  MutexLock lock(mutex_);
  // `change` works on a copy, so if it throws, the task's fields are left untouched.
  Fields next = fields_;
  change(next);
  replaced = std::exchange(fields_, std::move(next));
}

// --- transitions -------------------------------------------------------------------------------

bool DownloadTask::markDownloading() {
  MutexLock lock(mutex_);
  if (fields_.status != DownloadStatus::unknown) return false;
  fields_.status = DownloadStatus::downloading;
  return true;
}

bool DownloadTask::pause() {
  MutexLock lock(mutex_);
  if (fields_.status != DownloadStatus::unknown && fields_.status != DownloadStatus::downloading) return false;
  fields_.status = DownloadStatus::paused;
  return true;
}

bool DownloadTask::resumeDownloading() {
  MutexLock lock(mutex_);
  if (fields_.status != DownloadStatus::paused) return false;
  fields_.status = DownloadStatus::downloading;
  return true;
}

void DownloadTask::fail(ErrorRef error) {
  DownloadReason reason = DownloadReason::error(std::move(error));
  MutexLock lock(mutex_);
  fields_.status = DownloadStatus::failed;
  std::swap(fields_.reason, reason);  // the old reason goes after the lock is let go
}

void DownloadTask::cancel() {
  URLSessionDownloadTaskRef transfer;
  DownloadReason previous = DownloadReason::cancelled();
  bool wasPaused = false;
  {
    MutexLock lock(mutex_);
    // Taking the transfer out means a second cancel finds null here and stops nothing. The paused
    // flag must be read before the status is overwritten, since the decision below depends on it.
    transfer = std::exchange(fields_.downloadTask, nullptr);
    wasPaused = fields_.status == DownloadStatus::paused;
    fields_.status = DownloadStatus::failed;
    std::swap(fields_.reason, previous);
  }
  // The session is called with the guard let go. A paused task's transfer is stopped (or was
  // never started) and holds the partial body: its cancel removes that body.
  if (transfer && (wasPaused || transfer->state() == URLSessionTaskState::running)) transfer->cancel();
}

bool DownloadTask::completeAt(FileClaimRef placedFile) {
  if (!placedFile) return false;
  MutexLock lock(mutex_);
  if (fields_.status != DownloadStatus::downloading && fields_.status != DownloadStatus::paused) return false;
  // The place is read before the move below empties `placedFile`.
  fields_.location = placedFile->url();
  placedFile_ = std::move(placedFile);
  fields_.status = DownloadStatus::completed;
  return true;
}

// --- fields ------------------------------------------------------------------------------------

void DownloadTask::recordProgress(int64_t bytesDownloaded, int64_t totalBytes, double progress) {
  // The status is not consulted: a late report changes the figures of a paused or ended task, but
  // not its state.
  MutexLock lock(mutex_);
  fields_.bytesDownloaded = bytesDownloaded;
  fields_.totalBytes = totalBytes;
  fields_.progress = progress;
}

URLSessionDownloadTaskRef DownloadTask::takeDownloadTask() {
  MutexLock lock(mutex_);
  return std::exchange(fields_.downloadTask, nullptr);
}

FileClaimRef DownloadTask::placedFile() const {
  MutexLock lock(mutex_);
  return placedFile_;
}

FileClaimRef DownloadTask::takePlacedFile() {
  MutexLock lock(mutex_);
  // `location` is left set, so a snapshot still names the place after the claim is gone.
  return std::exchange(placedFile_, nullptr);
}

}  // namespace nuvrel
