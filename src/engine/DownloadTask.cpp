// SPDX-License-Identifier: MIT
#include "engine/DownloadTask.h"

#include <utility>

#include "platform/Platform.h"

namespace nuvrel {

DownloadTask::DownloadTask(std::optional<int64_t> id, std::string url, std::optional<std::string> album,
                           std::optional<std::string> filename, HTTPHeaderFields headers)
    : id_(id.has_value() ? *id : Platform::current()->clock->unixSeconds()),
      url_(std::move(url)),
      headers_(std::move(headers)),
      filename_(std::move(filename)),
      album_(std::move(album)) {}

DownloadTask::Snapshot DownloadTask::snapshot() const {
  MutexLock lock(mutex_);
  return Snapshot{id_,       url_,      filename_,  album_,      status_,
                  reason_,   location_, progress_, totalBytes_, bytesDownloaded_};
}

// --- transitions -------------------------------------------------------------------------------

bool DownloadTask::markDownloading() {
  MutexLock lock(mutex_);
  if (status_ != DownloadStatus::unknown) return false;
  status_ = DownloadStatus::downloading;
  return true;
}

bool DownloadTask::pause() {
  MutexLock lock(mutex_);
  if (status_ != DownloadStatus::unknown && status_ != DownloadStatus::downloading) return false;
  status_ = DownloadStatus::paused;
  return true;
}

bool DownloadTask::resumeDownloading() {
  MutexLock lock(mutex_);
  if (status_ != DownloadStatus::paused) return false;
  status_ = DownloadStatus::downloading;
  return true;
}

void DownloadTask::fail(ErrorRef error) {
  DownloadReason reason = DownloadReason::error(std::move(error));
  MutexLock lock(mutex_);
  status_ = DownloadStatus::failed;
  std::swap(reason_, reason);  // the old reason goes after the lock is let go
}

void DownloadTask::cancel() {
  URLSessionDownloadTaskRef transfer;
  DownloadReason previous = DownloadReason::cancelled();
  bool wasPaused = false;
  {
    MutexLock lock(mutex_);
    transfer = std::exchange(transfer_, nullptr);
    wasPaused = status_ == DownloadStatus::paused;
    status_ = DownloadStatus::failed;
    std::swap(reason_, previous);
  }
  // The session is called with the guard let go. A paused task's transfer is stopped (or was
  // never started) and holds the partial body: its cancel removes that body.
  if (transfer && (wasPaused || transfer->state() == URLSessionTaskState::running)) transfer->cancel();
}

bool DownloadTask::completeAt(FileClaimRef placedFile) {
  if (!placedFile) return false;
  MutexLock lock(mutex_);
  if (status_ != DownloadStatus::downloading && status_ != DownloadStatus::paused) return false;
  location_ = placedFile->url();
  placedFile_ = std::move(placedFile);
  status_ = DownloadStatus::completed;
  return true;
}

// --- fields ------------------------------------------------------------------------------------

std::optional<std::string> DownloadTask::filename() const {
  MutexLock lock(mutex_);
  return filename_;
}

void DownloadTask::setFilename(std::optional<std::string> filename) {
  MutexLock lock(mutex_);
  filename_ = std::move(filename);
}

std::optional<std::string> DownloadTask::album() const {
  MutexLock lock(mutex_);
  return album_;
}

void DownloadTask::setAlbum(std::optional<std::string> album) {
  MutexLock lock(mutex_);
  album_ = std::move(album);
}

DownloadStatus DownloadTask::status() const {
  MutexLock lock(mutex_);
  return status_;
}

void DownloadTask::setStatus(DownloadStatus status) {
  MutexLock lock(mutex_);
  status_ = status;
}

DownloadReason DownloadTask::reason() const {
  MutexLock lock(mutex_);
  return reason_;
}

void DownloadTask::setReason(DownloadReason reason) {
  // The old reason (and the error it may hold) goes after the lock is let go.
  MutexLock lock(mutex_);
  std::swap(reason_, reason);
}

std::optional<URL> DownloadTask::location() const {
  MutexLock lock(mutex_);
  return location_;
}

void DownloadTask::setLocation(std::optional<URL> location) {
  MutexLock lock(mutex_);
  location_ = std::move(location);
}

double DownloadTask::progress() const {
  MutexLock lock(mutex_);
  return progress_;
}

void DownloadTask::setProgress(double progress) {
  MutexLock lock(mutex_);
  progress_ = progress;
}

int64_t DownloadTask::totalBytes() const {
  MutexLock lock(mutex_);
  return totalBytes_;
}

void DownloadTask::setTotalBytes(int64_t totalBytes) {
  MutexLock lock(mutex_);
  totalBytes_ = totalBytes;
}

int64_t DownloadTask::bytesDownloaded() const {
  MutexLock lock(mutex_);
  return bytesDownloaded_;
}

void DownloadTask::setBytesDownloaded(int64_t bytesDownloaded) {
  MutexLock lock(mutex_);
  bytesDownloaded_ = bytesDownloaded;
}

void DownloadTask::recordProgress(int64_t bytesDownloaded, int64_t totalBytes, double progress) {
  MutexLock lock(mutex_);
  bytesDownloaded_ = bytesDownloaded;
  totalBytes_ = totalBytes;
  progress_ = progress;
}

URLSessionDownloadTaskRef DownloadTask::downloadTask() const {
  MutexLock lock(mutex_);
  return transfer_;
}

void DownloadTask::setDownloadTask(URLSessionDownloadTaskRef transfer) {
  MutexLock lock(mutex_);
  std::swap(transfer_, transfer);
}

URLSessionDownloadTaskRef DownloadTask::takeDownloadTask() {
  MutexLock lock(mutex_);
  return std::exchange(transfer_, nullptr);
}

FileClaimRef DownloadTask::placedFile() const {
  MutexLock lock(mutex_);
  return placedFile_;
}

FileClaimRef DownloadTask::takePlacedFile() {
  MutexLock lock(mutex_);
  return std::exchange(placedFile_, nullptr);
}

std::optional<std::vector<uint8_t>> DownloadTask::resumeData() const {
  MutexLock lock(mutex_);
  return resumeData_;
}

void DownloadTask::setResumeData(std::optional<std::vector<uint8_t>> resumeData) {
  MutexLock lock(mutex_);
  resumeData_ = std::move(resumeData);
}

std::function<void(double)> DownloadTask::onProgress() const {
  MutexLock lock(mutex_);
  return onProgress_;
}

void DownloadTask::setOnProgress(std::function<void(double)> onProgress) {
  MutexLock lock(mutex_);
  std::swap(onProgress_, onProgress);
}

std::function<void(bool, ErrorRef)> DownloadTask::onCompletion() const {
  MutexLock lock(mutex_);
  return onCompletion_;
}

void DownloadTask::setOnCompletion(std::function<void(bool, ErrorRef)> onCompletion) {
  MutexLock lock(mutex_);
  std::swap(onCompletion_, onCompletion);
}

}  // namespace nuvrel
