// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvrel {

// Reads a media file to learn whether it holds a video and its shape: MP4 and QuickTime files
// with Mp4Headers where it is sure of libavformat's answer, everything else with libavformat and
// libavcodec (opened on first need), which decode the first picture. A file is a video when it
// has a video stream that is not cover art, in a container of moving pictures (not a HEIF or
// AVIF picture or picture sequence), and a picture of it decodes. Its width and height are those
// of its pictures as decoded (the stream's cropping applied, as ffprobe shows them), not the
// coded size a container may give.
class VideoProbe {
 public:
  struct Info {
    double duration = 0;  // seconds; 0 when the file does not say
    int64_t width = 0;
    int64_t height = 0;
    int64_t byteSize = 0;
  };

  // Nothing when `path` is not a readable regular file holding a video as above.
  static std::optional<Info> probe(const std::string& path);

  // Probes `path` now and keeps the answer for the next probe of the same file (the same
  // inode, size and modification time, wherever it has been renamed to since), which then
  // reads nothing. For a file about to be saved, from a queue other than the one that saves.
  static void probeAhead(const std::string& path);

  // The media libraries' answer alone, with neither the kept answers nor the header reader: the
  // one the reader's answers are compared with.
  static std::optional<Info> probeWithMediaLibraries(const std::string& path);
};

}  // namespace nuvrel
