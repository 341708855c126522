#include "engine/DownloadTask.h"

#include <utility>

#include "platform/Platform.h"

namespace nuvrel {
namespace {

int64_t currentUnixSeconds() {
  auto platform = Platform::current();
  if (platform->clock) return platform->clock->unixSeconds();
  return SystemClock().unixSeconds();
}

}  // namespace

DownloadTask::DownloadTask(std::optional<int64_t> id, std::string url, std::optional<std::string> album,
                           std::optional<std::string> filename)
    : id_(id.has_value() ? *id : currentUnixSeconds()),
      url_(std::move(url)),
      filename_(std::move(filename)),
      album_(std::move(album)) {}

std::optional<std::string> DownloadTask::filename() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filename_;
}

void DownloadTask::setFilename(std::optional<std::string> filename) {
  std::lock_guard<std::mutex> lock(mutex_);
  filename_ = std::move(filename);
}

std::optional<std::string> DownloadTask::album() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return album_;
}

void DownloadTask::setAlbum(std::optional<std::string> album) {
  std::lock_guard<std::mutex> lock(mutex_);
  album_ = std::move(album);
}

DownloadStatus DownloadTask::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void DownloadTask::setStatus(DownloadStatus status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

DownloadReason DownloadTask::reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

void DownloadTask::setReason(DownloadReason reason) {
  // The old reason (and the error it may hold) goes after the lock is let go.
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(reason_, reason);
}

std::optional<URL> DownloadTask::location() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return location_;
}

void DownloadTask::setLocation(std::optional<URL> location) {
  std::lock_guard<std::mutex> lock(mutex_);
  location_ = std::move(location);
}

double DownloadTask::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

void DownloadTask::setProgress(double progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = progress;
}

URLSessionDownloadTaskRef DownloadTask::downloadTask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadTask_;
}

void DownloadTask::setDownloadTask(URLSessionDownloadTaskRef downloadTask) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(downloadTask_, downloadTask);
}

URLSessionDownloadTaskRef DownloadTask::takeDownloadTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(downloadTask_, nullptr);
}

std::optional<std::vector<uint8_t>> DownloadTask::resumeData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resumeData_;
}

void DownloadTask::setResumeData(std::optional<std::vector<uint8_t>> resumeData) {
  std::lock_guard<std::mutex> lock(mutex_);
  resumeData_ = std::move(resumeData);
}

int64_t DownloadTask::totalBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return totalBytes_;
}

void DownloadTask::setTotalBytes(int64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  totalBytes_ = totalBytes;
}

int64_t DownloadTask::bytesDownloaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesDownloaded_;
}

void DownloadTask::setBytesDownloaded(int64_t bytesDownloaded) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytesDownloaded_ = bytesDownloaded;
}

std::function<void(double)> DownloadTask::onProgress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return onProgress_;
}

void DownloadTask::setOnProgress(std::function<void(double)> onProgress) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(onProgress_, onProgress);
}

std::function<void(bool, ErrorRef)> DownloadTask::onCompletion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return onCompletion_;
}

void DownloadTask::setOnCompletion(std::function<void(bool, ErrorRef)> onCompletion) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::swap(onCompletion_, onCompletion);
}

void DownloadTask::cancel() {
  URLSessionDownloadTaskRef transfer;
  DownloadReason previous = DownloadReason::cancelled();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transfer = std::exchange(downloadTask_, nullptr);
    status_ = DownloadStatus::failed;
    std::swap(reason_, previous);
  }
  // The session is called with the guard let go.
  if (transfer && transfer->state() == URLSessionTaskState::running) transfer->cancel();
}

bool DownloadTask::completeAt(FileClaimRef placedFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reason_.kind() == DownloadReason::Kind::cancelled || !placedFile) return false;
  location_ = placedFile->url();
  placedFile_ = std::move(placedFile);
  status_ = DownloadStatus::completed;
  return true;
}

FileClaimRef DownloadTask::placedFile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return placedFile_;
}

FileClaimRef DownloadTask::takePlacedFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(placedFile_, nullptr);
}

}  // namespace nuvrel
