#include "platform/curl/CurlTransfer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/curl/CurlDownloadTask.h"
#include "platform/curl/CurlTransferErrors.h"
#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {
namespace {

constexpr int kMaximumRedirects = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The body goes to the disk while it arrives, a window at a time, and the transfer runs at most
// one window ahead of the disk: the fsync that makes a saved video durable then waits for the
// last window or two, not for the whole file, and a long download leaves no gigabytes of dirty
// pages behind. The wait is on the transfer thread, as a write under the kernel's dirty-page
// throttling would be, and lasts only while the disk is slower than the network.
constexpr int64_t kWritebackWindow = 8 * 1024 * 1024;

bool startsWithNoCase(const char* data, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i]) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"), printable characters only.
std::string reasonOfStatusLine(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  size_t reasonStart = line.find(' ', space + 1);
  if (reasonStart == std::string_view::npos) return "";
  std::string reason = trimmed(line.substr(reasonStart + 1));
  if (reason.size() > 100) reason.resize(100);
  for (char c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return "";
  }
  return reason;
}

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<CurlDownloadTask> task, const CurlURLSessionSettings& settings)
    : task_(std::move(task)),
      identifier_(task_->taskIdentifier()),
      settings_(settings),
      currentUrl_(task_->url()) {
  visited_.push_back(currentUrl_);
  easy_ = curl_easy_init();
  if (!easy_) return;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_URL, currentUrl_.absoluteString().c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.bufferSize));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings_.connectTimeout).count()));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, settings_.caFile.c_str());
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Nuvrel");
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, curlMessage_);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlTransfer::onConnected);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
  closeBodyFile(/*remove=*/true);
  if (easy_) curl_easy_cleanup(easy_);
}

int CurlTransfer::onConnected(void* self, char*, char*, int, int) {
  auto* transfer = static_cast<CurlTransfer*>(self);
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
  if (startsWithNoCase(data, length, "http/")) {
    // A new response begins (an interim 1xx one may come first).
    reason_ = reasonOfStatusLine(std::string_view(data, length));
    location_.clear();
    headersDone_ = false;
    redirecting_ = false;
    return length;
  }
  if (headersDone_) return length;  // trailers
  if (startsWithNoCase(data, length, "location:")) {
    location_ = trimmed(std::string_view(data + 9, length - 9));
    return length;
  }
  bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (blank && !headersComplete()) return 0;  // aborts the transfer with `error_` set
  return length;
}

bool CurlTransfer::headersComplete() {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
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
  if (status >= 400) {
    error_ = CurlTransferErrors::httpStatus(status, reason_);
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  expected_ = length >= 0 ? static_cast<int64_t>(length) : kTransferSizeUnknown;
  return openBodyFile();
}

bool CurlTransfer::openBodyFile() {
  if (expected_ > 0) {
    struct statvfs fs {};
    if (::statvfs(settings_.temporaryDirectory.c_str(), &fs) == 0) {
      auto available = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
      if (available < expected_) {
        error_ = CurlTransferErrors::notEnoughSpace(expected_, available);
        return false;
      }
    }
  }
  std::string path = (settings_.temporaryDirectory / "download-XXXXXX.part").string();
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The folder went away (someone cleaned up): it is the service's own, so it is made again.
    // (The new folder is not the one the service holds against other services' sweeps.)
    std::error_code ignored;
    std::filesystem::create_directories(settings_.temporaryDirectory, ignored);
    path = (settings_.temporaryDirectory / "download-XXXXXX.part").string();
    fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  }
  if (fd < 0) {
    error_ = CurlTransferErrors::writeFailed(errno);
    return false;
  }
  fd_ = fd;
  file_ = path;
  // Reserve the space up front: a full disk shows now rather than half-way through.
  if (expected_ > 0 && ::fallocate(fd_, 0, 0, static_cast<off_t>(expected_)) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    error_ = CurlTransferErrors::writeFailed(errno);
    return false;
  }
  // Writes go out in blocks of the buffer's size; a small body needs no more than itself.
  capacity_ = expected_ >= 0 ? std::min<size_t>(settings_.bufferSize, static_cast<size_t>(expected_))
                             : settings_.bufferSize;
  buffer_.reset(capacity_ > 0 ? new char[capacity_] : nullptr);
  buffered_ = 0;
  return true;
}

size_t CurlTransfer::body(const char* data, size_t length) {
  if (redirecting_) return length;
  if (fd_ < 0) return 0;
  if (!append(data, length)) return 0;
  written_ += static_cast<int64_t>(length);
  auto now = Clock::now();
  lastActivity_ = now;
  if (now - lastProgress_ >= kProgressInterval) {
    lastProgress_ = now;
    reportProgress(/*final=*/false);
  }
  return length;
}

bool CurlTransfer::append(const char* data, size_t length) {
  if (buffered_ + length > capacity_ && !flush()) return false;
  if (length >= capacity_) return writeAll(data, length);
  std::memcpy(buffer_.get() + buffered_, data, length);
  buffered_ += length;
  return true;
}

bool CurlTransfer::flush() {
  if (buffered_ == 0) return true;
  size_t length = buffered_;
  buffered_ = 0;
  return writeAll(buffer_.get(), length);
}

bool CurlTransfer::writeAll(const char* data, size_t length) {
  if (!FileDescriptorIO::writeAll(fd_, data, length)) {
    error_ = CurlTransferErrors::writeFailed(errno);
    return false;
  }
  fileSize_ += static_cast<int64_t>(length);
  startWriteback(/*all=*/false);
  return true;
}

void CurlTransfer::startWriteback(bool all) {
  int64_t pending = fileSize_ - writebackEnd_;
  if (pending <= 0 || (!all && pending < kWritebackWindow)) return;
  // Queues the new window for writing without waiting for it.
  ::sync_file_range(fd_, writebackEnd_, pending, SYNC_FILE_RANGE_WRITE);
  if (!all && writebackEnd_ > writebackStart_) {
    // Waits for the window queued before it, which has had a window's time to be written.
    ::sync_file_range(fd_, writebackStart_, writebackEnd_ - writebackStart_,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  writebackStart_ = writebackEnd_;
  writebackEnd_ = fileSize_;
}

void CurlTransfer::closeBodyFile(bool remove) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (remove && !file_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    file_.clear();
  }
}

CurlTransfer::Outcome CurlTransfer::finish(CURLcode result) {
  if (error_) return Outcome::failure;
  if (result != CURLE_OK) {
    error_ = curlError(result);
    return Outcome::failure;
  }
  if (redirecting_) {
    Outcome outcome = checkRedirect();
    if (outcome == Outcome::redirect) followRedirect();
    return outcome;
  }
  if (fd_ < 0) {
    error_ = CurlTransferErrors::fromCurl(CurlFailure{CURLE_GOT_NOTHING});
    return Outcome::failure;
  }
  if (!flush()) return Outcome::failure;
  startWriteback(/*all=*/true);
  if (expected_ >= 0 && written_ != expected_) {
    error_ = CurlTransferErrors::incompleteBody(written_, expected_);
    return Outcome::failure;
  }
  return Outcome::success;
}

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
  if (target->scheme() == "http" && currentUrl_.scheme() == "https") {
    error_ = CurlTransferErrors::insecureRedirect(target->redactedString());
    return Outcome::failure;
  }
  if (std::find(visited_.begin(), visited_.end(), *target) != visited_.end()) {
    error_ = CurlTransferErrors::redirectLoop(target->redactedString());
    return Outcome::failure;
  }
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
  curl_easy_setopt(easy_, CURLOPT_URL, currentUrl_.absoluteString().c_str());
  reason_.clear();
  location_.clear();
  headersDone_ = false;
  redirecting_ = false;
  curlMessage_[0] = '\0';
}

void CurlTransfer::reportProgress(bool final) {
  if (final && written_ == reported_) return;
  reported_ = written_;
  task_->reportProgress(written_, expected_);
}

void CurlTransfer::end() { end(error_); }

void CurlTransfer::end(ErrorRef failure) {
  if (ended_) return;
  ended_ = true;
  reportProgress(/*final=*/true);
  if (failure) {
    closeBodyFile(/*remove=*/true);
    task_->reportEnd(std::nullopt, std::move(failure));
    return;
  }
  closeBodyFile(/*remove=*/false);
  auto file = std::move(file_);
  file_.clear();
  task_->reportEnd(std::move(file), nullptr);
}

ErrorRef CurlTransfer::curlError(CURLcode result) const {
  CurlFailure failure;
  failure.code = result;
  failure.curlMessage = curlMessage_;
  failure.received = written_;
  failure.expected = expected_;
  failure.connectTimeout = settings_.connectTimeout;
  long osErrno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  failure.osErrno = osErrno;
  failure.host = currentUrl_.host();
  failure.port = currentUrl_.port();
  return CurlTransferErrors::fromCurl(failure);
}

}  // namespace nuvrel
