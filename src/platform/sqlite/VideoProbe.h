#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvrel {

// Reads the headers of a media file to learn whether it holds a video and its shape: MP4 and
// QuickTime files with Mp4Headers where it is sure of libavformat's answer, everything else
// with libavformat (opened on first need). No frame is decoded unless a container leaves the
// picture size out of its headers.
class VideoProbe {
 public:
  struct Info {
    double duration = 0;  // seconds; 0 when the file does not say
    int64_t width = 0;
    int64_t height = 0;
    int64_t byteSize = 0;
  };

  // Nothing when `path` is not a readable regular file in a video container with a video
  // stream (cover art of an audio file does not count).
  static std::optional<Info> probe(const std::string& path);

  // Probes `path` now and keeps the answer for the next probe of the same file (the same
  // inode, size and modification time, wherever it has been renamed to since), which then
  // reads nothing. For a file about to be saved, from a queue other than the one that saves.
  static void probeAhead(const std::string& path);

  // libavformat's answer alone, with neither the kept answers nor the header reader: the one
  // the reader's answers are compared with.
  static std::optional<Info> probeWithMediaLibraries(const std::string& path);
};

}  // namespace nuvrel
