// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace nuvrel {

// The desktop's shared thumbnail cache (the freedesktop thumbnail rules): `normal/` holds
// pictures of at most 128 pixels a side, `large/` of at most 256, each a PNG named after the MD5
// of the file's URI, so that every program that shows the file finds them.
class ThumbnailCache {
 public:
  enum class Size { normal = 128, large = 256 };

  // `folder` is the cache's folder, the one holding normal/ and large/.
  explicit ThumbnailCache(std::string folder) : folder_(std::move(folder)) {}

  // $XDG_CACHE_HOME/thumbnails when XDG_CACHE_HOME is absolute, else <home>/.cache/thumbnails.
  static std::string defaultFolder();

  // The file URI of an absolute path, as the desktop's file managers write it: "file://" and the
  // path, each byte outside the letters, digits, "/" and -_.!~*'()$&+,:=@ as %XX.
  static std::string fileURI(const std::string& absolutePath);

  const std::string& folder() const { return folder_; }
  // The folder of the pictures of `size`.
  std::string folderFor(Size size) const;
  // Where the picture of `size` of the file with `uri` lives.
  std::string pathFor(const std::string& uri, Size size) const;
  // The large picture of the file at `absolutePath` when it is there, else the normal one when it
  // is, else empty.
  std::string existingThumbnail(const std::string& absolutePath) const;

 private:
  std::string folder_;
};

}  // namespace nuvrel
