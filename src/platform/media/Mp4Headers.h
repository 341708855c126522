// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>

namespace nuvrel {

// Reads the boxes of an ISO base media (MP4, M4A, 3GP) or QuickTime file, without the media
// libraries, to tell what VideoProbe would learn from the media libraries: whether the file holds
// a video, its width and height (its pictures' as their parameter sets give them, cropping
// applied, as the decoder sets them) and the movie's duration (the movie header's).
//
// It answers only for the shapes of file it was compared on: a self-contained movie with one
// H.264 or HEVC video track whose first sample, in the file, begins a key picture, or only AAC sound
// tracks, simple sample tables, no fragments; and a picture's brand (HEIF, AVIF) is no video.
// Anything else (fragments, several video tracks, other codecs, a box it does not know where it
// matters, a size that does not fit) is `unknown`, for the media libraries to answer.
//
// Hostile input: every box must lie within its parent and the file, nesting, box counts and the
// bytes read are capped, and nothing is allocated from a size field.
class Mp4Headers {
 public:
  enum class Verdict {
    unknown,   // ask libavformat
    video,     // a video, with the fields below
    notVideo,  // sound only, or a picture's brand: the media libraries find no video in it either
  };
  struct Answer {
    Verdict verdict = Verdict::unknown;
    int64_t width = 0;
    int64_t height = 0;
    // The movie header's duration rounded to microseconds, as libavformat's format duration.
    int64_t durationMicroseconds = 0;
  };

  Mp4Headers() = delete;

  // Whether `brand`, the four characters of a major brand, names a still picture or a picture
  // sequence (HEIF, AVIF) rather than a movie. An animated picture is a photo, as a GIF is.
  static bool pictureBrand(std::string_view brand);

  // The file open at `fd` (read with pread, from offset 0), `size` bytes long.
  static Answer read(int fd, int64_t size);
  // The same for a file's bytes held in memory.
  static Answer read(std::string_view bytes);
};

}  // namespace nuvrel
