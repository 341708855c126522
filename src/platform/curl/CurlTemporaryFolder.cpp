// SPDX-License-Identifier: MIT
#include "platform/curl/CurlTemporaryFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace nuvrel {

CurlTemporaryFolder::CurlTemporaryFolder(std::filesystem::path folder,
                                         const std::function<bool(const std::filesystem::path&)>& keep)
    : folder_(std::move(folder)) {
  // A failure here shows later, as each transfer's failure to write its body.
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  // The lock is on the folder itself, so that nothing but bodies is ever in it.
  lockFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) return;

  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    // No other service holds the folder: every body in it belongs to a transfer that is gone.
    for (auto it = std::filesystem::directory_iterator(folder_, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (isBodyFileName(it->path().filename().string()) && it->is_regular_file(ignored) &&
          !(keep && keep(it->path()))) {
        std::filesystem::remove(it->path(), ignored);
      }
    }
  }
  // Held for the service's life; a sweep by another service waits for no one and skips.
  while (::flock(lockFd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

CurlTemporaryFolder::~CurlTemporaryFolder() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool CurlTemporaryFolder::isBodyFileName(const std::string& name) {
  // "download-" + six characters of mkostemps + ".part"
  const std::string prefix = "download-";
  const std::string suffix = ".part";
  return name.size() == prefix.size() + 6 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace nuvrel
