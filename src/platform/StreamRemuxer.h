// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace nuvrel {

// One rendition of a stream as it was downloaded: its segment files in play order, each a
// complete file on disk (decrypted already). Fragmented MP4 renditions name their
// initialization section (the playlist's map) in `initSection`; MPEG-TS renditions leave it
// empty.
struct StreamRendition {
  std::string initSection;
  std::vector<std::string> segments;
};

// Joins a downloaded stream into one MP4 file without re-encoding: every stream of the video
// rendition, and the audio of a separate audio rendition when there is one, copied packet by
// packet, with the file's index at the front so that it plays while it is read.
//
// The files are untrusted input: a rendition that holds no video, or data the container reader
// cannot read, is an error, never a crash. The call blocks for as long as the copy takes; run it
// off the main queue.
class StreamRemuxer {
 public:
  virtual ~StreamRemuxer() = default;

  // Writes `outputPath` (replacing a file of that name) and yields null, or yields the error and
  // leaves no file at `outputPath`.
  [[nodiscard]] virtual ErrorRef remux(const StreamRendition& video,
                                       const std::optional<StreamRendition>& audio,
                                       const std::string& outputPath) = 0;
};

}  // namespace nuvrel
