// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "platform/media/MediaFunctions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace nuvrel {

// libavutil's AV_TIME_BASE_Q (microseconds) without its C compound literal.
inline constexpr AVRational kAVTimeBaseQ{1, AV_TIME_BASE};

// libavutil, libavcodec and libavformat, opened on first use rather than linked: about 26 MiB
// of pages once mapped and 20-60 ms to open, which a process that never reads a video (listing
// a library, answering calls) need not pay. One member per function of their lists in
// MediaFunctions.h, named as the function.
struct MediaLibraries {
#define NUVREL_MEDIA_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
  NUVREL_AVUTIL_FUNCTIONS(NUVREL_MEDIA_FUNCTION_POINTER)
  NUVREL_AVCODEC_FUNCTIONS(NUVREL_MEDIA_FUNCTION_POINTER)
  NUVREL_AVFORMAT_FUNCTIONS(NUVREL_MEDIA_FUNCTION_POINTER)
#undef NUVREL_MEDIA_FUNCTION_POINTER

  // The libraries, opened (by the sonames of the build's headers) and looked up on the first call
  // from any thread, once per process, and kept open. Null when a library or one of its
  // functions is missing; every later call gives the same answer. Their log is silenced.
  static const MediaLibraries* get();

  // A text for people of a libav error code.
  std::string errorText(int code) const;
};

}  // namespace nuvrel
