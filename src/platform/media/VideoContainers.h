// SPDX-License-Identifier: MIT
#pragma once

namespace nuvrel {

// The demuxers of video containers that a saved file is read with (libavformat's names). Others
// are left out on purpose: image demuxers (a photo is not a video) and playlist demuxers (hls,
// concat, ...) that would open further files or URLs.
inline constexpr const char* kVideoContainers =
    "mov,mp4,matroska,webm,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,m4v,h264,hevc,mxf,dv,nut,rm,ivf,"
    "yuv4mpegpipe,wtv,gxf";

}  // namespace nuvrel
