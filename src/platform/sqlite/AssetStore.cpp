// SPDX-License-Identifier: MIT
#include "platform/sqlite/AssetStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <vector>

#include "platform/posix/FileDescriptorIO.h"
#include "platform/sqlite/LibraryError.h"

namespace nuvrel {
namespace {

// Keeps video files in one directory, linking or copying them in, and makes, recognises and lists
// their names. The object holds only the directory path, so no state passes from one call to the
// next. place() flushes a file's data and syncDirectory() the entries that name it, so a caller
// can place several files and then flush the directory once. Failures come back as an ErrorRef
// built from errno, null meaning success, except that remove() drops its result.
constexpr const char* kSaveAction = "save the video";

// Owns one descriptor. A negative number is accepted, so the result of open can be passed straight
// in and tested with get().
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close may carry for written data.
  int close() {
    int rc = ::close(fd_);
    // Keeps the destructor from closing the number again, when another thread may already have
    // been given it.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

ErrorRef syncPath(const std::string& path, int openFlags) {
  FileDescriptor fd(::open(path.c_str(), openFlags | O_CLOEXEC));
  // errno is read while the return value is built, before the destructor's close can change it.
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return LibraryError::fromErrno(errno, kSaveAction, path);
  return nullptr;
}

bool isPlainExtension(const std::string& extension) {
  if (extension.empty() || extension.size() > 8) return false;
  // Unsigned, because isalnum is undefined for the negative values that non-ASCII bytes can have
  // as plain char.
  for (unsigned char c : extension) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// The process's umask, read without changing it (umask() cannot read it alone, and setting it
// for a moment would race with other threads making files).
mode_t currentUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  // Stays in force when the status file cannot be opened or has no such line; userFileMode() then
  // gives 0644.
  unsigned int mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(mask & 0777);
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

AssetStore::AssetStore(std::string directory) : directory_(std::move(directory)) {}

ErrorRef AssetStore::create() const {
  if (::mkdir(directory_.c_str(), 0755) == 0) {
    // The new folder's entry lives in its parent, so the parent is flushed: "/a" for "/a/b", and
    // "/" for "/a", where the substring is empty.
    std::string parent = directory_.substr(0, directory_.find_last_of('/'));
    return syncPath(parent.empty() ? "/" : parent, O_RDONLY | O_DIRECTORY);
  }
  struct stat status {};
  if (errno == EEXIST && ::stat(directory_.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return nullptr;
  // EEXIST left standing here means that something other than a directory has the name; a failed
  // stat reports its own error.
  return LibraryError::fromErrno(errno == EEXIST ? ENOTDIR : errno, "open the photo library", directory_);
}

ErrorRef AssetStore::place(const std::string& source, const std::string& name, int64_t& byteSize) const {
  std::string destination = pathOf(name);
  // Follows a symbolic link, so that the stored file is the video and not the link.
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    int linkError = errno;
    // Errors that rule out a link but not a copy. EEXIST is not among them, so a file already
    // under the name is never overwritten.
    bool copyInstead = linkError == EXDEV || linkError == EPERM || linkError == EMLINK || linkError == EOPNOTSUPP;
    if (!copyInstead) return LibraryError::fromErrno(linkError, kSaveAction, linkError == ENOENT ? source : destination);
    return copy(source, destination, byteSize);
  }
  // The link shares the source's inode, so the mode set through this descriptor shows on the
  // source too.
  FileDescriptor fd(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // A download may be private (0600); the library's files get the user's usual permissions,
  // as a file they saved themselves would, since the desktop's apps are to read them.
  if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || ::fchmod(fd.get(), userFileMode()) != 0 ||
      ::fsync(fd.get()) != 0) {
    // Saved first, since unlink may change errno.
    int error = errno;
    ::unlink(destination.c_str());
    return LibraryError::fromErrno(error, kSaveAction, destination);
  }
  byteSize = static_cast<int64_t>(status.st_size);
  return nullptr;
}

ErrorRef AssetStore::copy(const std::string& source, const std::string& destination, int64_t& byteSize) const {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (in.get() < 0 || ::fstat(in.get(), &status) != 0) return LibraryError::fromErrno(errno, kSaveAction, source);
  FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // Returns without fail(): after a failed exclusive open, the file at this path may be someone
  // else's and must not be unlinked.
  if (out.get() < 0) return LibraryError::fromErrno(errno, kSaveAction, destination);

  auto fail = [&](int error) {
    ::unlink(destination.c_str());
    return LibraryError::fromErrno(error, kSaveAction, destination);
  };
  int64_t copied = 0;
  if (const int error = FileDescriptorIO::copyDurably(in.get(), out.get(), &copied); error != 0) return fail(error);
  // Closed by hand because the destructor would drop the error.
  if (out.close() != 0) return fail(errno);
  byteSize = copied;
  return nullptr;
}

ErrorRef AssetStore::syncDirectory() const { return syncPath(directory_, O_RDONLY | O_DIRECTORY); }

void AssetStore::remove(const std::string& name) const { ::unlink(pathOf(name).c_str()); }

ErrorRef AssetStore::list(std::vector<std::string>& entries, std::vector<std::string>& regularFiles) const {
  DIR* dir = ::opendir(directory_.c_str());
  if (dir == nullptr) return LibraryError::fromErrno(errno, "read the photo library", directory_);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(name);
    struct stat status {};
    // lstat does not follow links, so a symbolic link is listed in `entries` only.
    if (::lstat(pathOf(name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) regularFiles.push_back(name);
  }
  ::closedir(dir);
  return nullptr;
}

// "clip.MOV" gives the UUID plus ".MOV"; ".mp4", "clip." and "clip" give the bare UUID. The UUID
// is used as it comes, and isAssetFileName() accepts only upper-case ones.
std::string AssetStore::fileNameFor(const std::string& uuid, const std::string& originalFileName) {
  auto dot = originalFileName.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return uuid;
  std::string extension = originalFileName.substr(dot + 1);
  return isPlainExtension(extension) ? uuid + "." + extension : uuid;
}

mode_t AssetStore::userFileMode() { return 0666 & ~currentUmask(); }

bool AssetStore::isAssetFileName(const std::string& name) {
  // 8-4-4-4-12 upper-case hex digits, then nothing or a plain extension.
  static const int kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= name.size() || name[at] != '-') return false;
      ++at;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= name.size() || !isUpperHex(name[at])) return false;
    }
  }
  // Here `at` is 36: 32 digits and 4 hyphens. A dot with nothing after it is refused, as an empty
  // extension is not plain.
  if (at == name.size()) return true;
  return name[at] == '.' && isPlainExtension(name.substr(at + 1));
}

}  // namespace nuvrel
