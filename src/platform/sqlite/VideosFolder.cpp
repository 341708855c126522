// SPDX-License-Identifier: MIT
#include "platform/sqlite/VideosFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "platform/FileName.h"
#include "platform/posix/FileDescriptor.h"
#include "platform/posix/FileDescriptorIO.h"
#include "platform/sqlite/AssetStore.h"
#include "platform/sqlite/LibraryError.h"

namespace nuvrel {
namespace {

constexpr const char* kSaveAction = "save the video";
// The names place() tries: the name itself, then this many variants counted up from the first
// one the caller derived, then this many with a random number.
constexpr int kCountedVariants = 16;
constexpr int kRandomVariants = 16;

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

bool entryExists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The names to try for a file in a folder, in order; a bounded number of them. Past the
// counted variants the numbers are drawn at random from a range no folder fills, so that a
// folder holding every counted variant (of rows or of the user's) still gives a name at once.
class CandidateNames {
 public:
  CandidateNames(std::string fileName, int64_t firstVariant)
      : fileName_(std::move(fileName)), firstVariant_(firstVariant < 2 ? 2 : firstVariant) {}

  std::optional<std::string> next() {
    const int index = tried_++;
    if (index == 0) return fileName_;
    if (index <= kCountedVariants) return variantName(fileName_, firstVariant_ + index - 1);
    if (index > kCountedVariants + kRandomVariants) return std::nullopt;
    if (!random_) random_.emplace(std::random_device{}());
    const int64_t past = firstVariant_ + kCountedVariants;
    std::uniform_int_distribution<int64_t> number(past, past + (int64_t{1} << 40));
    return variantName(fileName_, number(*random_));
  }

 private:
  const std::string fileName_;
  const int64_t firstVariant_;
  int tried_ = 0;
  std::optional<std::mt19937_64> random_;
};

}  // namespace

VideosFolder::VideosFolder(std::string directory, std::vector<std::string> otherSpellings)
    : directory_(std::move(directory)), otherSpellings_(std::move(otherSpellings)) {}

std::vector<std::string> VideosFolder::albumPathSpellings(const std::string& folderName) const {
  std::vector<std::string> paths{albumPath(folderName)};
  for (const auto& spelling : otherSpellings_) paths.push_back(spelling + "/" + folderName);
  return paths;
}

std::string VideosFolder::folderNameFor(const std::string& title) { return visibleName(title); }

std::string VideosFolder::fileNameFor(const std::string& originalFileName) { return visibleName(originalFileName); }

std::string VideosFolder::canonicalDirectory(const std::string& directory) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(directory, ec), ec);
  if (ec) return withoutTrailingSlashes(std::filesystem::path(directory).lexically_normal().string());
  return withoutTrailingSlashes(resolved.string());
}

bool VideosFolder::sameDirectory(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  return canonicalDirectory(a) == canonicalDirectory(b);
}

std::string VideosFolder::normalForm(const std::string& directory) {
  if (directory.empty()) return directory;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
  if (ec) return withoutTrailingSlashes(directory);
  std::string lexical = withoutTrailingSlashes(absolute.lexically_normal().string());
  // "link/.." is the link's target's parent on the disk, not the folder holding the link.
  if (!sameDirectory(lexical, absolute.string())) return canonicalDirectory(absolute.string());
  return lexical;
}

bool VideosFolder::canHoldAlbum(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return true;  // nothing there, or an error making it shows
  if (S_ISDIR(status.st_mode)) return true;
  return S_ISLNK(status.st_mode) && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

ErrorRef VideosFolder::makeAlbumFolder(const std::string& folder, std::vector<std::string>& madeFolders) const {
  // Each folder made is flushed in its parent, so that a file flushed in it survives a crash.
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return nullptr;
  if (const std::string parent = parentOf(folder); parent != folder) {
    if (ErrorRef error = makeAlbumFolder(parent, madeFolders)) return error;
  }
  if (::mkdir(folder.c_str(), 0777) == 0) {
    madeFolders.push_back(folder);
  } else if (errno != EEXIST) {
    return LibraryError::fromErrno(errno, kSaveAction, folder);
  }
  if (!std::filesystem::is_directory(folder, ec)) return LibraryError::fromErrno(ENOTDIR, kSaveAction, folder);
  return syncDirectory(parentOf(folder));
}

ErrorRef VideosFolder::makeAlbumFolder(const std::string& folderName, std::string& folder,
                                      std::vector<std::string>& madeFolders) const {
  folder = albumPath(folderName);
  return makeAlbumFolder(folder, madeFolders);
}

std::optional<std::string> VideosFolder::freeName(const std::string& folder, const std::string& fileName,
                                                  const NameChoice& names) {
  CandidateNames candidates(fileName, names.firstVariant);
  while (const auto name = candidates.next()) {
    if (!names.taken(*name) && !entryExists(folder + "/" + *name)) return name;
  }
  return std::nullopt;
}

VideosFolder::LinkOutcome VideosFolder::linkDurably(const std::string& source, const std::string& path,
                                                    Permissions permissions) {
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return {errno, false};
  // The bytes are flushed already, but the link count is not: without it on the disk, a crash
  // and the removal of the other names could free the file that the album names.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || (permissions == Permissions::user && ::fchmod(fd.get(), AssetStore::userFileMode()) != 0) ||
      ::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return {error, true};
  }
  return {};
}

ErrorRef VideosFolder::syncFolder(const std::string& folder) { return syncDirectory(folder); }

bool VideosFolder::copiesAfter(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP;
}

ErrorRef VideosFolder::place(const std::string& source, const std::string& folderName, const std::string& fileName,
                             const NameChoice& names, const PlacementJournal& journal, Permissions permissions,
                             std::string& placed, std::vector<std::string>& madeFolders) const {
  const std::string folder = albumPath(folderName);
  if (ErrorRef error = makeAlbumFolder(folder, madeFolders)) return error;
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return LibraryError::fromErrno(errno, kSaveAction, source);

  CandidateNames candidates(fileName, names.firstVariant);
  while (const auto name = candidates.next()) {
    const std::string path = folder + "/" + *name;
    if (names.taken(*name) || entryExists(path)) continue;
    // A hard link is the source's inode: known, and written down, before the name appears.
    if (ErrorRef error = journal.record({status.st_dev, status.st_ino, path})) return error;
    const LinkOutcome link = linkDurably(source, path, permissions);
    if (link.error == 0) {
      placed = path;
      return syncDirectory(folder);
    }
    if (!link.linked && link.error == EEXIST) continue;  // made by someone else since the look
    if (!link.linked && copiesAfter(link.error)) return copy(source, folder, fileName, names, journal, placed);
    return LibraryError::fromErrno(link.error, kSaveAction, path);
  }
  return LibraryError::fromErrno(EEXIST, kSaveAction, folder + "/" + fileName);
}

ErrorRef VideosFolder::copy(const std::string& source, const std::string& folder, const std::string& fileName,
                            const NameChoice& names, const PlacementJournal& journal, std::string& placed) const {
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
  CandidateNames candidates(fileName, names.firstVariant);
  while (const auto name = candidates.next()) {
    path = folder + "/" + *name;
    if (names.taken(*name) || entryExists(path)) continue;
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
