// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/URL.h"

namespace nuvrel {

enum class URLSessionTaskState { running = 0, suspended = 1, canceling = 2, completed = 3 };

// Header fields of a request besides those the service sets itself, in the order given. Their
// values are private (tokens, cookies): they are never written to a log line nor shown.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct URLRequest {
  std::optional<URL> url;
  // Sent with the request, and with each request a redirect makes to the same origin (scheme,
  // host and port) as `url`; never to another origin.
  HTTPHeaderFields headers;
};

// Where a transfer's body stands: what a later transfer of the same URL, in this process or the
// next, continues from. The validators are those of the response the body began with; a
// continuation that cannot prove the same entity with them starts the body again from zero.
struct URLSessionResumeData {
  std::string bodyPath;      // the partial body, in the service's own directory
  int64_t bytesOnDisk = 0;   // bytes of the body that are in that file
  int64_t expectedBytes = -1;  // the whole body's size, or kTransferSizeUnknown
  std::string entityTag;     // the strong ETag of that response; empty when it had none
  // Its Last-Modified, for when there is no strong ETag, and only when that is a strong validator
  // itself (at least a second before the response's Date); may be empty.
  std::string lastModified;
  // The URL that response came from (the last of its redirects): the validators prove the entity
  // only in an answer from that URL. Empty: the URL of the transfer itself.
  std::string entityURL;
};

// One transfer of a session. Made suspended: nothing is fetched before `resume`.
// Safe to use from any thread.
class URLSessionDownloadTask {
 public:
  virtual ~URLSessionDownloadTask() = default;
  // Unique within the process; identifies the task in events.
  virtual uint64_t taskIdentifier() const = 0;
  virtual void resume() = 0;
  // Stops the transfer; the end is then reported with a `kURLErrorCancelled` error. A body kept by
  // `cancelByProducingResumeData` (or the partial body a task made from resume data continues)
  // is removed.
  virtual void cancel() = 0;
  // Stops the transfer and keeps its body where `resumeData()` then says, for a later task made
  // from that data; the end is reported with a `kURLErrorCancelled` error. A task that has not
  // begun a body (or a session that keeps none) ends as `cancel` would.
  virtual void cancelByProducingResumeData() { cancel(); }
  virtual URLSessionTaskState state() const = 0;
  virtual std::optional<URLRequest> originalRequest() const = 0;
  // The part of the transfer done, from 0 to 1.
  virtual double fractionCompleted() const = 0;
  // Where the body stands, once a response has begun it; nothing before, and nothing once the
  // body is gone.
  virtual std::optional<URLSessionResumeData> resumeData() const = 0;
};

using URLSessionDownloadTaskRef = std::shared_ptr<URLSessionDownloadTask>;

class URLSession;

// The three transfer callbacks. For one transfer the session calls, on its own serial delegate
// queue, one at a time: `didWriteData` any number of times, then `didFinishDownloadingTo` at most
// once (the file at `location` exists only while that call runs), then `didCompleteWithError`
// exactly once, last. `error` is null when the transfer succeeded.
class URLSessionDownloadDelegate {
 public:
  virtual ~URLSessionDownloadDelegate() = default;
  virtual void didWriteData(URLSession& session, URLSessionDownloadTask& downloadTask, int64_t bytesWritten,
                            int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite) = 0;
  virtual void didFinishDownloadingTo(URLSession& session, URLSessionDownloadTask& downloadTask,
                                      const URL& location) = 0;
  virtual void didCompleteWithError(URLSession& session, URLSessionDownloadTask& task, const ErrorRef& error) = 0;
};

// Unknown expected size, as reported in `totalBytesExpectedToWrite`.
inline constexpr int64_t kTransferSizeUnknown = -1;

class URLSession {
 public:
  virtual ~URLSession() = default;
  virtual const std::string& identifier() const = 0;
  virtual URLSessionDownloadTaskRef downloadTaskWithURL(const URL& url) = 0;
  // A transfer of `url` that continues the partial body `resumeData` names (left by an earlier
  // transfer, maybe of another process); the session takes that body over.
  virtual URLSessionDownloadTaskRef downloadTaskWithResumeData(const URL& url,
                                                               const URLSessionResumeData& resumeData) = 0;
  // A transfer of `request`, continuing `resumeData` when given. A session that sends no header
  // fields of its own makes the task of the URL alone.
  virtual URLSessionDownloadTaskRef downloadTaskWithRequest(const URLRequest& request,
                                                            const std::optional<URLSessionResumeData>& resumeData) {
    if (!request.url) return nullptr;
    return resumeData ? downloadTaskWithResumeData(*request.url, *resumeData) : downloadTaskWithURL(*request.url);
  }
  // The serial queue on which the session calls its delegate.
  virtual DispatchQueue& delegateQueue() const = 0;
};

using URLSessionRef = std::shared_ptr<URLSession>;

// The background transfer service. The session holds its delegate weakly: events for a delegate
// that is gone are dropped.
class URLSessionService {
 public:
  virtual ~URLSessionService() = default;
  // At most one session per identifier lives in the process: asking for an identifier whose
  // session is still alive yields that session, now reporting to `delegate`.
  virtual URLSessionRef backgroundSession(const std::string& identifier,
                                          std::weak_ptr<URLSessionDownloadDelegate> delegate) = 0;
};

}  // namespace nuvrel
