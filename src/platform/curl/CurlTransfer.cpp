// SPDX-License-Identifier: MIT
#include "platform/curl/CurlTransfer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/curl/CurlDownloadTask.h"
#include "platform/curl/CurlHeaderText.h"
#include "platform/curl/CurlTransferErrors.h"

namespace nuvrel {
namespace {

constexpr int kMaximumRedirects = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<CurlDownloadTask> task, const CurlURLSessionSettings& settings)
    : task_(std::move(task)),
      identifier_(task_->taskIdentifier()),
      settings_(settings),
      policy_(settings),
      originalUrl_(task_->url()),
      currentUrl_(task_->url()),
      body_(settings.temporaryDirectory, settings.bufferSize, settings.spaceFolders) {
  visited_.push_back(currentUrl_);
  easy_ = curl().easy_init();
  if (!easy_) return;
  curl().easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl().easy_setopt(easy_, CURLOPT_URL, currentUrl_.absoluteString().c_str());
  curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy_, CURLOPT_PROXY, "");
  curl().easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.bufferSize));
  curl().easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings_.connectTimeout).count()));
  curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) curl().easy_setopt(easy_, CURLOPT_CAINFO, settings_.caFile.c_str());
  curl().easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl().easy_setopt(easy_, CURLOPT_USERAGENT, "Nuvrel");
  curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, curlMessage_);
  curl().easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlTransfer::onConnected);
  curl().easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  // A body an earlier transfer left: continued when its validators can prove the entity, else
  // removed (the body then starts from zero in a new file). A body this service does not own is
  // left alone.
  if (const auto& resume = task_->resumeFrom(); resume && body_.adopt(resume->bodyPath)) {
    auto entityUrl = resume->entityURL.empty() ? std::optional<URL>(originalUrl_) : URL::fromString(resume->entityURL);
    bool provable = entityUrl && (CurlHeaderText::isStrongEntityTag(resume->entityTag) || !resume->lastModified.empty());
    int64_t keep = provable ? std::clamp<int64_t>(resume->bytesOnDisk, 0, body_.size()) : 0;
    if (keep == 0 || body_.prepare(keep, kTransferSizeUnknown)) {
      body_.remove();
    } else {
      entityTag_ = CurlHeaderText::isStrongEntityTag(resume->entityTag) ? resume->entityTag : "";
      lastModified_ = entityTag_.empty() ? resume->lastModified : "";
      entityUrl_ = std::move(entityUrl);
      expected_ = resume->expectedBytes >= 0 ? resume->expectedBytes : kTransferSizeUnknown;
      reportResumeData();
    }
    prepareAttempt();
    return;
  }
  setRequestHeaders();
}

CurlTransfer::~CurlTransfer() {
  if (!ended_) body_.remove();
  if (easy_) curl().easy_cleanup(easy_);
  curl().slist_free_all(requestHeaders_);
}

int CurlTransfer::onConnected(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<CurlTransfer*>(self);
  // libcurl calls this once the connection is ready and before the request is sent, also when a
  // connection is reused.
  transfer->connected_ = true;
  transfer->lastActivity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  return static_cast<CurlTransfer*>(self)->header(data, size * count);
}

size_t CurlTransfer::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<CurlTransfer*>(self)->body(data, size * count);
}

size_t CurlTransfer::header(const char* data, size_t length) {
  lastActivity_ = Clock::now();
  if (CurlHeaderText::startsWithNoCase(data, length, "http/")) {
    // A new response begins (an interim 1xx one may come first).
    resetResponse();
    reason_ = CurlHeaderText::reasonOfStatusLine(std::string_view(data, length));
    return length;
  }
  if (headersDone_) return length;  // trailers
  if (auto value = CurlHeaderText::value(data, length, "location:")) {
    location_ = std::move(*value);
  } else if (auto value = CurlHeaderText::value(data, length, "etag:")) {
    entityTagHeader_ = std::move(*value);
  } else if (auto value = CurlHeaderText::value(data, length, "last-modified:")) {
    lastModifiedHeader_ = std::move(*value);
  } else if (auto value = CurlHeaderText::value(data, length, "date:")) {
    dateHeader_ = std::move(*value);
  } else if (auto value = CurlHeaderText::value(data, length, "content-range:")) {
    contentRange_ = std::move(*value);
  } else if (auto value = CurlHeaderText::value(data, length, "retry-after:")) {
    retryAfter_ = std::move(*value);
  }
  bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (blank && !headersComplete()) return 0;  // aborts the transfer with `error_` or `restartNow_` set
  return length;
}

bool CurlTransfer::headersComplete() {
  long status = 0;
  curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // interim response; the real one follows
  headersDone_ = true;
  if (status >= 300 && status < 400) {
    bool followable = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!followable) {
      error_ = CurlTransferErrors::httpStatus(status, reason_);
      return false;
    }
    if (location_.empty()) {
      error_ = CurlTransferErrors::redirectWithoutLocation(status, reason_);
      return false;
    }
    redirecting_ = true;  // its body is read and dropped, which keeps the connection reusable
    return true;
  }
  if (status == 416 && resumeFrom_ > 0) {
    // The file holds all of it (an attempt whose connection failed after the last byte), or the
    // part on disk is not of this entity: start again.
    heldWhole_ = holdsWholeBody();
    restartNow_ = !heldWhole_;
    return false;
  }
  if (status >= 400) {
    error_ = CurlTransferErrors::httpStatus(status, reason_);
    transient_ = CurlRetryPolicy::isTransientStatus(status);
    return false;
  }
  curl_off_t length = -1;
  curl().easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 206) {
    if (resumeFrom_ == 0) {
      // Not the whole body, whatever it says: asking again would get the same.
      error_ = CurlTransferErrors::unaskedPartialContent();
      return false;
    }
    if (!rangeFits(length)) {
      restartNow_ = true;
      return false;
    }
    if (expected_ < 0) expected_ = CurlHeaderText::parseContentRange(contentRange_)->total;
    return beginBody(resumeFrom_);
  }
  // The whole entity (also the answer to a Range that the validator refused): a body from zero.
  expected_ = length >= 0 ? static_cast<int64_t>(length) : kTransferSizeUnknown;
  entityTag_ = CurlHeaderText::isStrongEntityTag(entityTagHeader_) ? entityTagHeader_ : "";
  lastModified_ = entityTag_.empty() && CurlHeaderText::isStrongLastModified(lastModifiedHeader_, dateHeader_)
                      ? lastModifiedHeader_
                      : "";
  entityUrl_ = currentUrl_;
  if (reported_ > 0) wentBack_ = true;
  return beginBody(0);
}

bool CurlTransfer::rangeFits(int64_t contentLength) const {
  auto range = CurlHeaderText::parseContentRange(contentRange_);
  if (!range || range->first != resumeFrom_) return false;
  if (range->total >= 0 && range->last != range->total - 1) return false;
  if (expected_ >= 0 && range->total != expected_) return false;
  if (contentLength >= 0 && contentLength != range->last - range->first + 1) return false;
  // The answer must name the entity the body is of: a server that ignores If-Range shows the
  // change in the validator it sends, and one that sends none proves nothing.
  if (!entityTag_.empty() && entityTagHeader_ != entityTag_) return false;
  if (!lastModified_.empty() && lastModifiedHeader_ != lastModified_) return false;
  return true;
}

bool CurlTransfer::holdsWholeBody() const {
  auto total = CurlHeaderText::parseUnsatisfiedRange(contentRange_);
  // The server's total, the offset asked for and the file size must agree; otherwise the file may
  // belong to another entity.
  if (!total || *total != resumeFrom_ || *total != body_.size()) return false;
  if (expected_ >= 0 && *total != expected_) return false;
  // The validators it sends, if any, are those the body was received under.
  if (!entityTag_.empty() && !entityTagHeader_.empty() && entityTagHeader_ != entityTag_) return false;
  if (!lastModified_.empty() && !lastModifiedHeader_.empty() && lastModifiedHeader_ != lastModified_) return false;
  return true;
}

bool CurlTransfer::beginBody(int64_t keep) {
  // A body from zero goes to a new file, the old one removed first: a record of the old file (a
  // journal's, which a process killed now would leave behind) then names a file that is gone,
  // never one that holds another entity's bytes under the old validators.
  if (keep == 0) body_.remove();
  if (auto error = body_.prepare(keep, expected_)) {
    error_ = std::move(error);
    return false;
  }
  receiving_ = true;
  reportResumeData();
  return true;
}

size_t CurlTransfer::body(const char* data, size_t length) {
  // Claiming the bytes as handled lets libcurl read the redirect's body to its end without
  // touching the file.
  if (redirecting_) return length;
  if (!receiving_) return 0;
  if (auto error = body_.append(data, length)) {
    error_ = std::move(error);
    return 0;
  }
  auto now = Clock::now();
  lastActivity_ = now;
  // Flushing and reporting at most once per interval spares the disk and the task when data comes
  // in many small pieces.
  if (now - lastProgress_ >= kProgressInterval) {
    lastProgress_ = now;
    // Progress tells only what the file holds: what a continuation would start from.
    if (auto error = body_.flush()) {
      error_ = std::move(error);
      return 0;
    }
    reportProgress(/*final=*/false);
  }
  return length;
}

CurlTransfer::Outcome CurlTransfer::finish(CURLcode result) {
  if (heldWhole_) {
    expected_ = body_.size();
    return Outcome::success;
  }
  if (restartNow_) {
    // Not a failure of the network: the next request asks for the whole body, at once.
    body_.flush();
    error_.reset();
    resumeFrom_ = 0;
    entityTag_.clear();
    lastModified_.clear();
    entityUrl_.reset();
    prepareAttempt();
    retryAt_ = Clock::now();
    return Outcome::retry;
  }
  if (error_) return failed();
  if (result != CURLE_OK) {
    error_ = curlError(result);
    transient_ = CurlRetryPolicy::isTransient(result);
    return failed();
  }
  if (redirecting_) {
    Outcome outcome = checkRedirect();
    if (outcome == Outcome::redirect) followRedirect();
    return outcome;
  }
  if (!receiving_) {
    error_ = CurlTransferErrors::fromCurl(CurlFailure{CURLE_GOT_NOTHING});
    transient_ = true;
    return failed();
  }
  if (auto error = body_.flush()) {
    error_ = std::move(error);
    return Outcome::failure;
  }
  if (expected_ >= 0 && body_.size() != expected_) {
    error_ = CurlTransferErrors::incompleteBody(body_.size(), expected_);
    transient_ = true;
    return failed();
  }
  return Outcome::success;
}

// Ends an attempt for a reason given by the caller, under the same counting and retry rules as
// finish().
CurlTransfer::Outcome CurlTransfer::fail(ErrorRef error, bool transient) {
  error_ = std::move(error);
  transient_ = transient;
  return failed();
}

CurlTransfer::Outcome CurlTransfer::failed() {
  // A permanent failure is not counted. With retries set to 2, the first and second transient
  // failures may go on and the third ends the transfer.
  if (!transient_ || !policy_.allowsAnotherAttempt(++failures_)) return Outcome::failure;
  // What arrived is kept for the next attempt to go on from.
  if (auto error = body_.flush()) {
    error_ = std::move(error);
    return Outcome::failure;
  }
  // Must be read before prepareAttempt(), which clears the response headers.
  auto retryAfter = retryAfter_.empty() ? std::nullopt : CurlRetryPolicy::parseRetryAfter(retryAfter_);
  retryAt_ = Clock::now() + policy_.delay(failures_, retryAfter);
  reportProgress(/*final=*/true);
  prepareAttempt();
  return Outcome::retry;
}

void CurlTransfer::prepareAttempt() {
  error_.reset();
  transient_ = false;
  restartNow_ = false;
  heldWhole_ = false;
  redirects_ = 0;
  currentUrl_ = originalUrl_;
  visited_.assign(1, currentUrl_);
  redirectTarget_.reset();
  curl().easy_setopt(easy_, CURLOPT_URL, currentUrl_.absoluteString().c_str());
  resetResponse();
  curlMessage_[0] = '\0';
  setRequestHeaders();
}

void CurlTransfer::setRequestHeaders() {
  const std::string& validator = entityTag_.empty() ? lastModified_ : entityTag_;
  bool continues = body_.exists() && !validator.empty() && entityUrl_ && currentUrl_ == *entityUrl_;
  resumeFrom_ = continues ? body_.size() : 0;
  curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl().slist_free_all(requestHeaders_);
  requestHeaders_ = nullptr;
  auto append = [this](const std::string& line) {
    if (curl_slist* list = curl().slist_append(requestHeaders_, line.c_str())) requestHeaders_ = list;
  };
  if (resumeFrom_ > 0) {
    std::string range = std::to_string(resumeFrom_) + "-";
    curl().easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
    append("If-Range: " + validator);
  } else {
    curl().easy_setopt(easy_, CURLOPT_RANGE, nullptr);
  }
  // The script's fields go to the origin it named only: a redirect to another origin (another
  // host, port or scheme) gets none of them, its tokens and cookies least of all. libcurl's own
  // guard (CURLOPT_UNRESTRICTED_AUTH) covers only the credentials it makes itself; hops are
  // followed here, each with its own list. ("Name;" is libcurl's form of a field with an empty
  // value; "Name:" would remove the field.)
  if (currentUrl_.hasSameOrigin(originalUrl_)) {
    for (const auto& [name, value] : task_->headers()) append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (requestHeaders_) curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, requestHeaders_);
}

void CurlTransfer::resetResponse() {
  reason_.clear();
  location_.clear();
  entityTagHeader_.clear();
  lastModifiedHeader_.clear();
  dateHeader_.clear();
  contentRange_.clear();
  retryAfter_.clear();
  headersDone_ = false;
  redirecting_ = false;
  receiving_ = false;
}

// Judges the target in location_ without changing the handle. A refusal is returned as a failure
// directly, so it is not retried.
CurlTransfer::Outcome CurlTransfer::checkRedirect() {
  // Error texts show a URL without the password of its user-info part.
  auto target = currentUrl_.resolving(location_);
  if (!target) {
    error_ = CurlTransferErrors::forbiddenRedirect(location_);
    return Outcome::failure;
  }
  if (!target->isHTTPFamily()) {
    error_ = CurlTransferErrors::forbiddenRedirect(target->redactedString());
    return Outcome::failure;
  }
  // Going from https to http would give up encryption; the upgrade from http to https is allowed.
  if (target->scheme() == "http" && currentUrl_.scheme() == "https") {
    error_ = CurlTransferErrors::insecureRedirect(target->redactedString());
    return Outcome::failure;
  }
  if (std::find(visited_.begin(), visited_.end(), *target) != visited_.end()) {
    error_ = CurlTransferErrors::redirectLoop(target->redactedString());
    return Outcome::failure;
  }
  // redirects_ counts those already followed, so the tenth is accepted and the eleventh refused.
  if (redirects_ >= kMaximumRedirects) {
    error_ = CurlTransferErrors::tooManyRedirects(kMaximumRedirects);
    return Outcome::failure;
  }
  redirectTarget_ = std::move(target);
  return Outcome::redirect;
}

void CurlTransfer::followRedirect() {
  ++redirects_;
  currentUrl_ = *redirectTarget_;
  visited_.push_back(currentUrl_);
  curl().easy_setopt(easy_, CURLOPT_URL, currentUrl_.absoluteString().c_str());
  resetResponse();
  curlMessage_[0] = '\0';
  setRequestHeaders();
}

void CurlTransfer::reportProgress(bool final) {
  int64_t total = body_.size();
  // A final report that would repeat the last total is skipped, unless the task has yet to hear of
  // a restart.
  if (final && total == reported_ && !wentBack_) return;
  reported_ = total;
  task_->reportProgress(total, expected_, wentBack_);
  wentBack_ = false;
  reportResumeData();
}

void CurlTransfer::reportResumeData() {
  URLSessionResumeData data;
  data.bodyPath = body_.path().string();
  data.bytesOnDisk = body_.size();
  data.expectedBytes = expected_;
  data.entityTag = entityTag_;
  data.lastModified = lastModified_;
  if (entityUrl_) data.entityURL = entityUrl_->absoluteString();
  task_->setResumeData(std::move(data));
}

// A null error_ means success, so finish() must have run its checks first.
void CurlTransfer::end() { end(error_); }

void CurlTransfer::end(ErrorRef failure, bool keepBody) {
  // Later calls do nothing, so the first result stands and the task gets a single end.
  if (ended_) return;
  ended_ = true;
  body_.flush();
  reportProgress(/*final=*/true);
  if (failure) {
    if (keepBody && body_.exists()) {
      // The file is closed before the task learns its final size and may hand it to a later
      // transfer.
      body_.close();
      reportResumeData();
    } else {
      body_.remove();
      // Withdrawn together with the file, so the task does not offer a continuation from a path
      // that is gone.
      task_->setResumeData(std::nullopt);
    }
    task_->reportEnd(std::nullopt, std::move(failure));
    return;
  }
  body_.close();
  // The file stays on disk for the task; the destructor leaves it alone because ended_ is set.
  task_->reportEnd(body_.path(), nullptr);
}

ErrorRef CurlTransfer::curlError(CURLcode result) const {
  CurlFailure failure;
  failure.code = result;
  failure.curlMessage = curlMessage_;
  failure.received = body_.held();
  failure.expected = expected_;
  failure.connectTimeout = settings_.connectTimeout;
  long osErrno = 0;
  curl().easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  failure.osErrno = osErrno;
  failure.host = currentUrl_.host();
  failure.port = currentUrl_.port();
  return CurlTransferErrors::fromCurl(failure);
}

}  // namespace nuvrel
