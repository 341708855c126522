#include "platform/sqlite/VideosFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/FileName.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/LibraryError.h"

namespace nuvrel {
namespace {

constexpr const char* kSaveAction = "save the video";
constexpr int kMostVariants = 10000;

std::string visibleName(const std::string& text) {
  std::string name = text.empty() ? "_" : text;
  for (auto& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) c = '_';
  }
  for (auto& c : name) {
    if (c != '.') break;
    c = '_';
  }
  return shortenedUTF8(name, kMaxFileNameBytes);
}

ErrorRef syncDirectory(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return LibraryError::fromErrno(errno, kSaveAction, path);
  return nullptr;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The names to try, in order, for `fileName` in a folder: itself, then "name (2).ext" and on.
std::string candidate(const std::string& fileName, int number) {
  return number == 1 ? fileName : variantName(fileName, number);
}

bool entryExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

VideosFolder::VideosFolder(std::string directory) : directory_(std::move(directory)) {}

std::string VideosFolder::folderNameFor(const std::string& title) { return visibleName(title); }

std::string VideosFolder::fileNameFor(const std::string& originalFileName) { return visibleName(originalFileName); }

ErrorRef VideosFolder::makeAlbumFolder(const std::string& folder) const {
  // Each folder made is flushed in its parent, so that a file flushed in it survives a crash.
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return nullptr;
  if (const std::string parent = parentOf(folder); parent != folder) {
    if (ErrorRef error = makeAlbumFolder(parent)) return error;
  }
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return LibraryError::fromErrno(errno, kSaveAction, folder);
  if (!std::filesystem::is_directory(folder, ec)) return LibraryError::fromErrno(ENOTDIR, kSaveAction, folder);
  return syncDirectory(parentOf(folder));
}

ErrorRef VideosFolder::place(const std::string& source, const std::string& folderName, const std::string& fileName,
                             const Taken& taken, const PlacementJournal& journal,
                             Permissions permissions, std::string& placed) const {
  const std::string folder = albumPath(folderName);
  if (ErrorRef error = makeAlbumFolder(folder)) return error;
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return LibraryError::fromErrno(errno, kSaveAction, source);

  for (int number = 1; number <= kMostVariants; ++number) {
    const std::string path = folder + "/" + candidate(fileName, number);
    if (taken(path) || entryExists(path)) continue;
    // A hard link is the source's inode: known, and written down, before the name appears.
    if (ErrorRef error = journal.record({status.st_dev, status.st_ino, path})) return error;
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // The bytes are flushed already, but the link count is not: without it on the disk, a
      // crash and the removal of the other names could free the file that the album names.
      FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || (permissions == Permissions::user && ::fchmod(fd.get(), AssetStore::userFileMode()) != 0) ||
          ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return LibraryError::fromErrno(error, kSaveAction, path);
      }
      placed = path;
      return syncDirectory(folder);
    }
    const int error = errno;
    if (error == EEXIST) continue;  // made by someone else since the look
    if (error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP) {
      return copy(source, folder, fileName, taken, journal, placed);
    }
    return LibraryError::fromErrno(error, kSaveAction, path);
  }
  return LibraryError::fromErrno(EEXIST, kSaveAction, folder + "/" + fileName);
}

ErrorRef VideosFolder::copy(const std::string& source, const std::string& folder, const std::string& fileName,
                            const Taken& taken, const PlacementJournal& journal,
                            std::string& placed) const {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return LibraryError::fromErrno(errno, kSaveAction, source);
  // The copy is written as a file without a name and named once whole, so that no half-made
  // copy ever shows in the folder. 0666: the user's umask decides, as for any file they save.
  FileDescriptor out(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  const bool anonymous = out.valid();
  std::string path;
  struct stat status {};
  auto fail = [&](int error) {
    if (!anonymous && !path.empty()) ::unlink(path.c_str());
    return LibraryError::fromErrno(error, kSaveAction, path.empty() ? folder : path);
  };
  if (anonymous) {
    if (const int error = FileDescriptorIO::copyDurably(in.get(), out.get()); error != 0) return fail(error);
    if (::fstat(out.get(), &status) != 0) return fail(errno);
  }
  const std::string descriptorPath = "/proc/self/fd/" + std::to_string(out.get());
  for (int number = 1; number <= kMostVariants; ++number) {
    path = folder + "/" + candidate(fileName, number);
    if (taken(path) || entryExists(path)) continue;
    if (anonymous) {
      if (ErrorRef error = journal.record({status.st_dev, status.st_ino, path})) return error;
      if (::linkat(AT_FDCWD, descriptorPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) continue;
        const int error = errno;
        path.clear();
        return fail(error);
      }
    } else {
      // Without unnamed files the copy gets its name first; its identity is written down before
      // any byte, so that the sweep can take a copy cut short by a crash.
      out = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!out.valid()) {
        if (errno == EEXIST) continue;
        const int error = errno;
        path.clear();
        return fail(error);
      }
      if (::fstat(out.get(), &status) != 0) return fail(errno);
      if (ErrorRef error = journal.record({status.st_dev, status.st_ino, path})) {
        ::unlink(path.c_str());
        return error;
      }
      if (const int error = FileDescriptorIO::copyDurably(in.get(), out.get()); error != 0) return fail(error);
    }
    placed = path;
    return syncDirectory(folder);
  }
  path.clear();
  return fail(EEXIST);
}

}  // namespace nuvrel
