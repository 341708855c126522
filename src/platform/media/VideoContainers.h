// SPDX-License-Identifier: MIT
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

namespace nuvrel {

// The demuxers of video containers that a saved file is read with (libavformat's names). Others
// are left out on purpose: image demuxers (a photo is not a video) and playlist demuxers (hls,
// concat, ...) that would open further files or URLs.
inline constexpr const char* kVideoContainers =
    "mov,mp4,matroska,webm,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,m4v,h264,hevc,mxf,dv,nut,rm,ivf,"
    "yuv4mpegpipe,wtv,gxf";

// The file's first video stream that is not cover art; null when it has none.
inline const AVStream* firstVideoStream(const AVFormatContext* context) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return stream;
    }
  }
  return nullptr;
}

}  // namespace nuvrel
