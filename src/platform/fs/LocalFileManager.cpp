// SPDX-License-Identifier: MIT
#include "platform/fs/LocalFileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/posix/XDGDirectories.h"
#include "platform/fs/LocalFileClaim.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

ErrorRef fileError(int code, const std::string& path) {
  return makeError(kFileErrorDomain, code, std::string(std::strerror(code)) + ": " + path);
}

// The local path of a file URL, or an error for any other URL.
Result<std::string> localPath(const URL& url) {
  if (!url.isFileURL()) return fileError(EINVAL, url.absoluteString());
  return url.path();
}

bool entryExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// How often placing looks again at a name whose entry changed while it looked.
constexpr int kPlacingAttempts = 16;

// What placing a file under a name came to: placed (maybe replacing a leftover), or the name is
// taken (`placed` false, no error), or the errno value of a failure.
struct Placing {
  int error = 0;
  bool placed = false;
  bool replaced = false;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Renames `source` to `target` unless something is at `target`: 0, or the errno value (EEXIST
// when something is there).
int renameWithoutReplacing(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int code = errno;
  if (code != EINVAL && code != ENOSYS) return code;
  // The file system does not know RENAME_NOREPLACE: a hard link never replaces anything either.
  if (::link(source.c_str(), target.c_str()) != 0) return errno;
  ::unlink(source.c_str());
  return 0;
}

// Takes flock(LOCK_EX) on the folder of `path` into `folder`, waiting for it: 0, or the errno
// value. Every replacing of a symbolic link takes it (a link cannot be locked itself), so that
// no two replace one link at once.
int lockFolderOf(const std::string& path, FileDescriptor& folder) {
  folder = FileDescriptor(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Puts the file at `source`, which the caller holds open and locked, at `target`. Something at
// `target` is replaced only when it is a symbolic link, or a file that this call could lock
// (so no download, of any process, holds it) and that the name still names once locked.
Placing placeLocked(const std::string& source, const std::string& target) {
  for (int attempt = 0; attempt < kPlacingAttempts; ++attempt) {
    const int code = renameWithoutReplacing(source, target);
    if (code == 0) return {0, true, false};
    if (code != EEXIST) return {code};

    struct stat there;
    if (::lstat(target.c_str(), &there) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return {errno};
    }
    if (S_ISLNK(there.st_mode)) {
      FileDescriptor folder;
      if (const int locking = lockFolderOf(target, folder); locking != 0) return {locking};
      struct stat again;
      if (::lstat(target.c_str(), &again) != 0 || !S_ISLNK(again.st_mode) || !sameFile(again, there)) continue;
      if (::rename(source.c_str(), target.c_str()) != 0) return {errno};
      return {0, true, true};
    }
    if (!S_ISREG(there.st_mode)) return {};  // a folder, or any other kind of entry: never replaced

    FileDescriptor found(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!found.valid()) {
      if (errno == ENOENT || errno == ELOOP) continue;  // changed meanwhile
      return {};  // a file that cannot be looked at is left alone
    }
    struct stat opened;
    if (::fstat(found.get(), &opened) != 0) return {errno};
    if (!sameFile(opened, there)) continue;
    if (::flock(found.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return {};  // claimed by a live download
      return {errno};
    }
    // Locked: nobody else replaces or removes it now; replaced if the name still names it.
    if (::lstat(target.c_str(), &there) != 0 || !sameFile(there, opened)) continue;
    if (::rename(source.c_str(), target.c_str()) != 0) return {errno};
    return {0, true, true};
  }
  return {EBUSY};
}

// The documents path without a trailing separator, so that its parent is the data folder.
fs::path normalFolder(const fs::path& folder) {
  std::error_code error;
  fs::path normal = fs::absolute(folder, error).lexically_normal();
  if (error) normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

LocalFileManager::LocalFileManager(fs::path documentsDirectory, fs::path pendingRemovalsFolder)
    : documents_(std::move(documentsDirectory)),
      pendingRemovals_(pendingRemovalsFolder.empty() ? normalFolder(documents_).parent_path() / "PendingRemovals"
                                                     : std::move(pendingRemovalsFolder),
                       normalFolder(documents_)) {
  pendingRemovals_.removeRecorded();
}

fs::path LocalFileManager::defaultDocumentsDirectory(const std::string& bundleId) {
  return fs::path(XDGDirectories::dataHome()) / bundleId / "Documents";
}

Result<URL> LocalFileManager::documentsDirectory() {
  std::error_code error;
  fs::path directory = fs::absolute(documents_, error);
  if (error) return fileError(error.value(), documents_.string());
  fs::create_directories(directory, error);
  if (error) return fileError(error.value(), directory.string());
  if (!fs::is_directory(directory, error)) return fileError(ENOTDIR, directory.string());
  return URL::fileURL(directory.lexically_normal().string());
}

bool LocalFileManager::fileExists(const std::string& path) { return !path.empty() && entryExists(path); }

ErrorRef LocalFileManager::removeItem(const URL& url) {
  auto path = localPath(url);
  if (!path.ok()) return path.error();
  if (!entryExists(path.value())) return fileError(ENOENT, path.value());
  std::error_code error;
  fs::remove_all(path.value(), error);
  if (error) return fileError(error.value(), path.value());
  return nullptr;
}

Result<FileClaimRef> LocalFileManager::placeItem(const URL& from, const URL& to) {
  auto source = localPath(from);
  if (!source.ok()) return source.error();
  auto target = localPath(to);
  if (!target.ok()) return target.error();

  FileDescriptor file(::open(source.value().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fileError(errno, source.value());
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fileError(errno, source.value());
  if (!S_ISREG(info.st_mode)) return fileError(EINVAL, source.value());
  // Claimed before it is at its place, so that it is never found there unclaimed.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return fileError(errno, source.value());

  Placing placing = placeLocked(source.value(), target.value());
  if (placing.error == EXDEV) {
    // Another file system: a copy is made under a hidden name beside the target, claimed and
    // flushed, and placed from there; the source goes once the copy is in place.
    std::string hidden = (fs::path(folderOf(target.value())) / ".placing-XXXXXX").string();
    FileDescriptor copy(::mkostemp(hidden.data(), O_CLOEXEC));
    if (!copy.valid()) return fileError(errno, target.value());
    int code = ::flock(copy.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (code == 0 && ::fchmod(copy.get(), info.st_mode & 0777) != 0) code = errno;
    if (code == 0) code = FileDescriptorIO::copyDurably(file.get(), copy.get());
    if (code == 0) {
      placing = placeLocked(hidden, target.value());
      code = placing.error;
    }
    if (code != 0 || !placing.placed) {
      ::unlink(hidden.c_str());
      if (code != 0) return fileError(code, target.value());
      return FileClaimRef();
    }
    ::unlink(source.value().c_str());
    file = std::move(copy);
  }
  if (placing.error != 0) {
    const int code = placing.error;
    return fileError(code, code == ENOENT && !entryExists(source.value()) ? source.value() : target.value());
  }
  if (!placing.placed) return FileClaimRef();
  return FileClaimRef(std::make_shared<LocalFileClaim>(std::move(file), to, placing.replaced));
}

ErrorRef LocalFileManager::removePlacedItem(const FileClaim& claim) {
  const auto* placed = dynamic_cast<const LocalFileClaim*>(&claim);
  if (placed == nullptr) return fileError(EINVAL, claim.url().absoluteString());
  auto path = localPath(claim.url());
  if (!path.ok()) return path.error();
  // The claim's lock keeps every placing and every other removal off the file while it is
  // there; a name that no longer names it now names someone else's file, or nothing.
  if (!placed->isNamedBy(path.value())) return nullptr;
  if (::unlink(path.value().c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    std::string description = std::string(std::strerror(code)) + ": " + path.value();
    if (ErrorRef notRecorded = pendingRemovals_.add(*placed)) {
      description += " (not recorded for a later removal: " + notRecorded->localizedDescription + ")";
    }
    return makeError(kFileErrorDomain, code, description);
  }
  // Removals work again: those that failed before are tried now rather than at the next start.
  pendingRemovals_.removeRecorded();
  return nullptr;
}

Result<FileClaimRef> LocalFileManager::claimItem(const URL& url) {
  auto path = localPath(url);
  if (!path.ok()) return path.error();
  FileDescriptor file(::open(path.value().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP) return FileClaimRef();  // a symbolic link is nobody's file
    return fileError(errno, path.value());
  }
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return fileError(errno, path.value());
  if (!S_ISREG(opened.st_mode)) return FileClaimRef();
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return FileClaimRef();  // a live download holds it
    return fileError(errno, path.value());
  }
  // Locked: it is ours only if the name still names it (a placing may have replaced it).
  struct stat there;
  if (::lstat(path.value().c_str(), &there) != 0 || !sameFile(there, opened)) return FileClaimRef();
  return FileClaimRef(std::make_shared<LocalFileClaim>(std::move(file), url, false));
}

}  // namespace nuvrel
