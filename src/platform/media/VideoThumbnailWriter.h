// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/media/ThumbnailCache.h"

namespace nuvrel {

// Makes a video's thumbnails in the cache: a picture from about a tenth into the video, decoded
// with libavcodec, scaled with libswscale (both opened only now) to fit each size (never larger
// than the picture), encoded as PNG with the file's URI (Thumb::URI) and modification time
// (Thumb::MTime). Each file is written under a temporary name in its folder, private to the user
// (0600, folders 0700), and renamed into place, so that a reader never meets half of one.
class VideoThumbnailWriter {
 public:
  // True when both were written; else false with `failure` saying why (the video has no picture
  // that decodes, a folder cannot be written), and no file of this call is left.
  static bool write(const std::string& videoPath, const ThumbnailCache& cache, std::string& failure);
};

}  // namespace nuvrel
