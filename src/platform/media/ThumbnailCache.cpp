// SPDX-License-Identifier: MIT
#include "platform/media/ThumbnailCache.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/media/MD5.h"
#include "platform/posix/XDGDirectories.h"

namespace nuvrel {

// Turns a file's absolute path into its thumbnail's place in the cache: the path becomes a URI,
// the URI's MD5 names the PNG and the size picks the folder. Only existingThumbnail looks at the
// disk. Writing and looking up must escape the path alike, or the hashes differ and the picture is
// not found.
std::string ThumbnailCache::defaultFolder() {
  const char* cacheHome = std::getenv("XDG_CACHE_HOME");
  if (cacheHome != nullptr && cacheHome[0] == '/') return std::string(cacheHome) + "/thumbnails";
  return XDGDirectories::homeDirectory() + "/.cache/thumbnails";
}

std::string ThumbnailCache::fileURI(const std::string& absolutePath) {
  std::string uri = "file://";
  for (unsigned char c : absolutePath) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("/-_.!~*'()$&+,:=@", c) != nullptr;
    // strchr also finds the zero that ends its list, so a zero byte is excluded here and becomes
    // %00.
    if (kept && c != '\0') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      // Since c is unsigned, byte 0xE9 gives "%E9", which fills the four bytes with its
      // terminator.
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

std::string ThumbnailCache::folderFor(Size size) const {
  return folder_ + (size == Size::large ? "/large" : "/normal");
}

std::string ThumbnailCache::pathFor(const std::string& uri, Size size) const {
  return folderFor(size) + "/" + MD5::hex(uri) + ".png";
}

std::string ThumbnailCache::existingThumbnail(const std::string& absolutePath) const {
  std::string uri = fileURI(absolutePath);
  for (Size size : {Size::large, Size::normal}) {
    std::string path = pathFor(uri, size);
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return path;
  }
  return {};
}

}  // namespace nuvrel
