#pragma once

#include <cstdint>
#include <string_view>

namespace nuvrel {

// Reads the boxes of an ISO base media (MP4, M4A, 3GP) or QuickTime file, without the media
// libraries, to tell what VideoProbe would learn from libavformat: whether the file holds a
// video, its width and height (the sample entry's, as libavformat takes them) and the movie's
// duration (the movie header's).
//
// It answers only for the shapes of file it was compared on: a self-contained movie with one
// video track (H.264, HEVC or Motion JPEG) or only AAC sound tracks, simple sample tables, no
// fragments. Anything else (fragments, several video tracks, other codecs, a box it does not
// know where it matters, a size that does not fit) is `unknown`, for libavformat to answer.
//
// Hostile input: every box must lie within its parent and the file, nesting, box counts and the
// bytes read are capped, and nothing is allocated from a size field.
class Mp4Headers {
 public:
  enum class Verdict {
    unknown,   // ask libavformat
    video,     // a video, with the fields below
    notVideo,  // sound only: libavformat finds no video stream in it either
  };
  struct Answer {
    Verdict verdict = Verdict::unknown;
    int64_t width = 0;
    int64_t height = 0;
    // The movie header's duration rounded to microseconds, as libavformat's format duration.
    int64_t durationMicroseconds = 0;
  };

  Mp4Headers() = delete;

  // The file open at `fd` (read with pread, from offset 0), `size` bytes long.
  static Answer read(int fd, int64_t size);
  // The same for a file's bytes held in memory.
  static Answer read(std::string_view bytes);
};

}  // namespace nuvrel
