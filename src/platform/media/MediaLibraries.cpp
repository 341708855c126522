// SPDX-License-Identifier: MIT
#include "platform/media/MediaLibraries.h"

#include "platform/media/SymbolLookup.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

// The libraries are opened by the sonames CMake found with pkg-config, which must be those of
// the headers the table was made from.
static_assert(LIBAVFORMAT_VERSION_MAJOR == NUVREL_LIBAVFORMAT_MAJOR, "libavformat headers and soname differ");
static_assert(LIBAVCODEC_VERSION_MAJOR == NUVREL_LIBAVCODEC_MAJOR, "libavcodec headers and soname differ");
static_assert(LIBAVUTIL_VERSION_MAJOR == NUVREL_LIBAVUTIL_MAJOR, "libavutil headers and soname differ");

#define NUVREL_STRINGIFY2(x) #x
#define NUVREL_STRINGIFY(x) NUVREL_STRINGIFY2(x)

namespace nuvrel {

const MediaLibraries* MediaLibraries::get() {
  // A function-local static: opened once, by whichever thread comes first, the others waiting.
  static const MediaLibraries* loaded = []() -> const MediaLibraries* {
    void* util = openSharedLibrary("libavutil.so." NUVREL_STRINGIFY(NUVREL_LIBAVUTIL_MAJOR));
    void* codec = openSharedLibrary("libavcodec.so." NUVREL_STRINGIFY(NUVREL_LIBAVCODEC_MAJOR));
    void* format = openSharedLibrary("libavformat.so." NUVREL_STRINGIFY(NUVREL_LIBAVFORMAT_MAJOR));
    static MediaLibraries libraries;
    bool complete = true;
#define NUVREL_LOOK_UP_UTIL(name) complete &= lookUpSymbol(util, #name, libraries.name);
#define NUVREL_LOOK_UP_CODEC(name) complete &= lookUpSymbol(codec, #name, libraries.name);
#define NUVREL_LOOK_UP_FORMAT(name) complete &= lookUpSymbol(format, #name, libraries.name);
    NUVREL_AVUTIL_FUNCTIONS(NUVREL_LOOK_UP_UTIL)
    NUVREL_AVCODEC_FUNCTIONS(NUVREL_LOOK_UP_CODEC)
    NUVREL_AVFORMAT_FUNCTIONS(NUVREL_LOOK_UP_FORMAT)
#undef NUVREL_LOOK_UP_FORMAT
#undef NUVREL_LOOK_UP_CODEC
#undef NUVREL_LOOK_UP_UTIL
    if (!complete) return nullptr;
    libraries.av_log_set_level(AV_LOG_QUIET);
    return &libraries;
  }();
  return loaded;
}

std::string MediaLibraries::errorText(int code) const {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

}  // namespace nuvrel
