#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvrel {

// Reads the headers of a media file with libavformat to learn whether it holds a video and its
// shape. No frame is decoded unless a container leaves the picture size out of its headers.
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

  // Begins opening the media libraries on a thread of their own, once per process, so that the
  // first probe finds them open (it waits for them when they are still opening).
  static void loadAhead();
  // Waits until what loadAhead began is done: for the owner of a process before it ends.
  static void finishLoading();
};

}  // namespace nuvrel
