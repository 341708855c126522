#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/DownloadReason.h"
#include "engine/DownloadStatus.h"
#include "platform/FileClaim.h"
#include "platform/URL.h"
#include "platform/URLSession.h"

namespace nuvrel {

// The record of one download, shared by the manager's registry, the plugin and the work items
// that carry it between queues. Every mutable field is read and written under the task's own
// guard, so a reader never sees a field half-written; a reader that reads several fields may
// combine values from before and after a concurrent update.
class DownloadTask {
 public:
  // An absent `id` is taken from the platform clock: the Unix time in whole seconds.
  DownloadTask(std::optional<int64_t> id, std::string url, std::optional<std::string> album,
               std::optional<std::string> filename);
  virtual ~DownloadTask() = default;
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  int64_t id() const { return id_; }
  // The URL text exactly as the caller gave it.
  const std::string& url() const { return url_; }

  virtual std::optional<std::string> filename() const;
  virtual void setFilename(std::optional<std::string> filename);
  virtual std::optional<std::string> album() const;
  virtual void setAlbum(std::optional<std::string> album);
  virtual DownloadStatus status() const;
  virtual void setStatus(DownloadStatus status);
  virtual DownloadReason reason() const;
  virtual void setReason(DownloadReason reason);
  virtual std::optional<URL> location() const;
  virtual void setLocation(std::optional<URL> location);
  virtual double progress() const;
  virtual void setProgress(double progress);
  virtual URLSessionDownloadTaskRef downloadTask() const;
  virtual void setDownloadTask(URLSessionDownloadTaskRef downloadTask);
  // Clears `downloadTask` and yields what it held, in one step.
  virtual URLSessionDownloadTaskRef takeDownloadTask();
  virtual std::optional<std::vector<uint8_t>> resumeData() const;
  virtual void setResumeData(std::optional<std::vector<uint8_t>> resumeData);
  virtual int64_t totalBytes() const;
  virtual void setTotalBytes(int64_t totalBytes);
  virtual int64_t bytesDownloaded() const;
  virtual void setBytesDownloaded(int64_t bytesDownloaded);
  virtual std::function<void(double)> onProgress() const;
  virtual void setOnProgress(std::function<void(double)> onProgress);
  virtual std::function<void(bool, ErrorRef)> onCompletion() const;
  virtual void setOnCompletion(std::function<void(bool, ErrorRef)> onCompletion);

  // Stops a running transfer, lets go of it, and ends the task failed and cancelled.
  virtual void cancel();
  // Sets `location` to the place of `placedFile`, keeps the claim and sets the completed status,
  // in one step, unless the task was cancelled, which it then stays: false, and nothing is kept.
  virtual bool completeAt(FileClaimRef placedFile);
  // The claim on the file at `location` while the task holds it (from its completion until its
  // end has been told), else null.
  virtual FileClaimRef placedFile() const;
  // Lets go of the claim and yields it: from then on the file is a leftover, which the next
  // download of its name replaces.
  virtual FileClaimRef takePlacedFile();

 private:
  const int64_t id_;
  const std::string url_;

  mutable std::mutex mutex_;
  std::optional<std::string> filename_;
  std::optional<std::string> album_;
  DownloadStatus status_ = DownloadStatus::unknown;
  DownloadReason reason_ = DownloadReason::none();
  std::optional<URL> location_;
  FileClaimRef placedFile_;
  double progress_ = 0.0;
  URLSessionDownloadTaskRef downloadTask_;
  std::optional<std::vector<uint8_t>> resumeData_;
  int64_t totalBytes_ = 0;
  int64_t bytesDownloaded_ = 0;
  std::function<void(double)> onProgress_;
  std::function<void(bool, ErrorRef)> onCompletion_;
};

using DownloadTaskRef = std::shared_ptr<DownloadTask>;

}  // namespace nuvrel
