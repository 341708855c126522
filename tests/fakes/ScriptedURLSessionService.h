// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/ScriptedDownloadTask.h"
#include "fakes/ScriptedURLSession.h"
#include "platform/URLSession.h"

namespace nuvrel {

// A transfer service that transfers nothing: the test sees every session and task the code
// under test makes and reports each transfer's events itself. Every event is posted,
// asynchronously, to the delegate queue of the task's session (with a ManualDispatcher the test
// then drains that queue) and reaches the session's delegate if it is still there.
//
// Cancelling: the code under test calls `cancel()` on a task, which moves it to canceling; the
// test reports the end as the real service would, with `finishCancelled(task)`.
class ScriptedURLSessionService final : public URLSessionService {
 public:
  // Downloaded files are made in `temporaryDirectory` (which must exist).
  explicit ScriptedURLSessionService(std::filesystem::path temporaryDirectory);

  URLSessionRef backgroundSession(const std::string& identifier,
                                  std::weak_ptr<URLSessionDownloadDelegate> delegate) override;

  // Runs at every `resume()` of the tasks made from now on (to look at the world as it is
  // when a transfer starts).
  void setOnResume(std::function<void(ScriptedDownloadTask&)> onResume);

  // The identifier of every backgroundSession call, in order.
  std::vector<std::string> sessionRequests() const;
  // Sessions actually made (a request for the identifier of a live session makes none).
  size_t sessionsMade() const;
  // Every task made, in order.
  std::vector<ScriptedDownloadTaskRef> tasks() const;
  ScriptedDownloadTaskRef task(size_t index) const;
  ScriptedDownloadTaskRef lastTask() const;

  // didWriteData with `totalWritten` of `totalExpected` bytes; the task's fraction becomes
  // `fraction` first (the service's own figure, not necessarily written / expected).
  void writeData(const ScriptedDownloadTaskRef& task, int64_t totalWritten, int64_t totalExpected, double fraction);
  // Makes a temporary file holding `bytes`, calls didFinishDownloadingTo with it, then removes the
  // file if it is still there.
  void finishDownloading(const ScriptedDownloadTaskRef& task, const std::string& bytes);
  // didFinishDownloadingTo with a location where no file is.
  void finishDownloadingWithoutFile(const ScriptedDownloadTaskRef& task);
  // didCompleteWithError; the task is completed from then on. Null `error`: success.
  void complete(const ScriptedDownloadTaskRef& task, ErrorRef error);
  // complete() with a kURLErrorCancelled error ("cancelled").
  void finishCancelled(const ScriptedDownloadTaskRef& task);
  // The whole of a successful transfer: all bytes written, the file, the end without error.
  void succeed(const ScriptedDownloadTaskRef& task, const std::string& bytes);

  // Where `finishDownloading` puts the task's temporary file.
  std::filesystem::path temporaryFileFor(const ScriptedDownloadTaskRef& task) const;

 private:
  using Event = std::function<void(URLSession&, URLSessionDownloadDelegate&, ScriptedDownloadTask&)>;
  void post(const ScriptedDownloadTaskRef& task, Event event);

  const std::filesystem::path temporaryDirectory_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  size_t sessionsMade_ = 0;
  std::map<std::string, std::weak_ptr<ScriptedURLSession>> sessions_;
  struct Tasks {
    std::mutex mutex;
    std::vector<ScriptedDownloadTaskRef> made;
    std::function<void(ScriptedDownloadTask&)> onResume;
  };
  const std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace nuvrel
