#include "platform/fs/LocalFileManager.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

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

// Writes all of `size` bytes, retrying short writes and interruptions.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies the regular file `from` to a new file `to` (which must not exist), fsyncs it, then
// removes `from`. On failure the partial copy is removed and the errno value returned.
int copyThenRemove(const std::string& from, const std::string& to) {
  int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return errno;
  struct stat info;
  if (::fstat(source, &info) != 0) {
    int code = errno;
    ::close(source);
    return code;
  }
  if (!S_ISREG(info.st_mode)) {  // only regular files are copied across file systems
    ::close(source);
    return EXDEV;
  }
  int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777);
  if (target < 0) {
    int code = errno;
    ::close(source);
    return code;
  }
  int code = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      code = errno;
      break;
    }
    if (got == 0) break;
    if (!writeAll(target, buffer.data(), static_cast<size_t>(got))) {
      code = errno;
      break;
    }
  }
  if (code == 0 && ::fsync(target) != 0) code = errno;
  if (::close(target) != 0 && code == 0) code = errno;
  ::close(source);
  if (code != 0) {
    ::unlink(to.c_str());
    return code;
  }
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

LocalFileManager::LocalFileManager(fs::path documentsDirectory) : documents_(std::move(documentsDirectory)) {}

fs::path LocalFileManager::defaultDocumentsDirectory(const std::string& bundleId) {
  fs::path dataHome;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dataHome = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDirectory = home != nullptr && home[0] != '\0' ? home : "";
    if (homeDirectory.empty()) {
      if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        homeDirectory = entry->pw_dir;
      }
    }
    dataHome = fs::path(homeDirectory.empty() ? "/tmp" : homeDirectory) / ".local" / "share";
  }
  return dataHome / bundleId / "Documents";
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

ErrorRef LocalFileManager::moveItem(const URL& from, const URL& to) {
  auto source = localPath(from);
  if (!source.ok()) return source.error();
  auto target = localPath(to);
  if (!target.ok()) return target.error();
  if (!entryExists(source.value())) return fileError(ENOENT, source.value());

  if (::renameat2(AT_FDCWD, source.value().c_str(), AT_FDCWD, target.value().c_str(), RENAME_NOREPLACE) == 0) {
    return nullptr;
  }
  int code = errno;
  if (code == EINVAL || code == ENOSYS) {
    // The file system does not know RENAME_NOREPLACE: check, then rename.
    if (entryExists(target.value())) return fileError(EEXIST, target.value());
    if (::rename(source.value().c_str(), target.value().c_str()) == 0) return nullptr;
    code = errno;
  }
  if (code == EXDEV) {
    code = copyThenRemove(source.value(), target.value());
    if (code == 0) return nullptr;
  }
  return fileError(code, code == ENOENT && !entryExists(source.value()) ? source.value() : target.value());
}

}  // namespace nuvrel
