// SPDX-License-Identifier: MIT
#include "platform/fs/PendingRemovals.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/FileName.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Records in the making start with a dot and are never read as records.
constexpr const char* kNewRecordTemplate = ".new-XXXXXX";

std::string identityOf(const struct stat& info) {
  return std::to_string(info.st_dev) + "-" + std::to_string(info.st_ino) + "-" + std::to_string(info.st_size) +
         "-" + std::to_string(info.st_mtim.tv_sec) + "-" + std::to_string(info.st_mtim.tv_nsec);
}

ErrorRef fileError(int code, const std::string& path) {
  return makeError(kFileErrorDomain, code, std::string(std::strerror(code)) + ": " + path);
}

// The name a record holds; nothing for what is no record (a folder, a link, a pipe, which is
// never waited on, or a file too large to hold a file name).
std::optional<std::string> readRecord(const fs::path& path) {
  constexpr off_t kLargestRecord = 4096;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestRecord) {
    return std::nullopt;
  }
  std::string name(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < name.size()) {
    const ssize_t read = ::pread(fd.get(), name.data() + got, name.size() - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return std::nullopt;
    got += static_cast<size_t>(read);
  }
  return name;
}

}  // namespace

PendingRemovals::PendingRemovals(fs::path folder, fs::path documents)
    : folder_(std::move(folder)), documents_(std::move(documents)) {}

ErrorRef PendingRemovals::add(const LocalFileClaim& claim) const {
  const std::string name = fs::path(claim.url().path()).filename().string();
  struct stat info;
  if (!isStorableFileName(name) || !claim.status(info)) return fileError(EINVAL, claim.url().path());
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error) return fileError(error.value(), folder_.string());

  // Written whole under a temporary name, then renamed: a reader never sees half a record.
  std::string temporary = (folder_ / kNewRecordTemplate).string();
  FileDescriptor record(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!record.valid()) return fileError(errno, folder_.string());
  int code = 0;
  if (!FileDescriptorIO::writeAll(record.get(), name) || ::fsync(record.get()) != 0) code = errno;
  record.reset();
  if (code == 0 && ::rename(temporary.c_str(), (folder_ / identityOf(info)).c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return fileError(code, folder_.string());
  }
  return nullptr;
}

void PendingRemovals::removeRecorded() const {
  std::error_code error;
  // No record yet when the folder is missing; an entry that cannot be read is left alone.
  for (auto it = fs::directory_iterator(folder_, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string identity = it->path().filename().string();
    if (identity.empty() || identity[0] == '.') continue;
    const auto name = readRecord(it->path());
    if (!name) continue;
    if (removeOne(identity, *name)) ::unlink(it->path().c_str());
  }
}

bool PendingRemovals::removeOne(const std::string& identity, const std::string& name) const {
  if (!isStorableFileName(name)) return true;  // names no file of the documents directory
  const std::string path = (documents_ / name).string();
  struct stat there;
  if (::lstat(path.c_str(), &there) != 0) return errno == ENOENT;
  if (!S_ISREG(there.st_mode) || identityOf(there) != identity) return true;  // gone; another file has the name

  // Removed only under the file's own lock, as every placing that replaces a file takes it: a
  // file a download holds stays, and nobody puts another file under the name meanwhile.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0 || identityOf(opened) != identity) return false;  // changed: next time
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (::lstat(path.c_str(), &there) != 0 || there.st_dev != opened.st_dev || there.st_ino != opened.st_ino) {
    return false;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace nuvrel
