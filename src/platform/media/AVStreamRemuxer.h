// SPDX-License-Identifier: MIT
#pragma once

#include "platform/StreamRemuxer.h"

namespace nuvrel {

// The error domain of the remuxer's errors (the code is the media libraries' error code, or 0).
inline constexpr const char* kMediaErrorDomain = "NuvrelMediaErrorDomain";

// StreamRemuxer on libavformat (opened on first use): each rendition's files are read as one
// (the initialization section, then the segments in order), its video and audio streams copied
// packet by packet into an MP4 whose index is moved to the front. Timestamps are made continuous:
// the earliest start of the renditions becomes zero, a jump of a segmented transport stream
// (a discontinuity) is closed up, and a decoding time that does not grow is moved past the one
// before it. The MP4 is written beside `outputPath` under a temporary name and renamed into place.
// Memory is bounded: one packet of each rendition is held, and the muxer's interleaving queue.
class AVStreamRemuxer : public StreamRemuxer {
 public:
  [[nodiscard]] ErrorRef remux(const StreamRendition& video, const std::optional<StreamRendition>& audio,
                               const std::string& outputPath) override;
};

}  // namespace nuvrel
