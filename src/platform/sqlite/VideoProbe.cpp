#include "platform/sqlite/VideoProbe.h"

#include <sys/stat.h>

#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace nuvrel {
namespace {

// Demuxers of video containers. Others are left out on purpose: image demuxers (a photo is not
// a video) and playlist demuxers (hls, concat, ...) that would open further files or URLs.
constexpr const char* kVideoContainers =
    "mov,mp4,matroska,webm,avi,mpegts,mpeg,mpegvideo,flv,asf,ogg,m4v,h264,hevc,mxf,dv,nut,rm,ivf,"
    "yuv4mpegpipe,wtv,gxf";

struct FormatContextCloser {
  AVFormatContext* context = nullptr;
  ~FormatContextCloser() { avformat_close_input(&context); }
};

const AVStream* firstVideoStream(const AVFormatContext* context) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return stream;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<VideoProbe::Info> VideoProbe::probe(const std::string& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  struct stat status {};
  // A FIFO or a device would block or never end: regular files only.
  if (path.empty() || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kVideoContainers, 0);
  av_dict_set(&options, "probesize", "1000000", 0);
  av_dict_set(&options, "analyzeduration", "1000000", 0);
  FormatContextCloser closer;
  // The "file:" prefix keeps a name like "http:x" from being taken for another protocol.
  std::string url = "file:" + path;
  int rc = avformat_open_input(&closer.context, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) return std::nullopt;

  const AVStream* video = firstVideoStream(closer.context);
  // Some containers (MPEG-TS, raw streams) tell streams or sizes only in their packets.
  if (video == nullptr || video->codecpar->width <= 0 || video->codecpar->height <= 0) {
    if (avformat_find_stream_info(closer.context, nullptr) < 0) return std::nullopt;
    video = firstVideoStream(closer.context);
  }
  if (video == nullptr) return std::nullopt;

  Info info;
  info.byteSize = static_cast<int64_t>(status.st_size);
  info.width = video->codecpar->width;
  info.height = video->codecpar->height;
  if (closer.context->duration != AV_NOPTS_VALUE && closer.context->duration > 0) {
    info.duration = static_cast<double>(closer.context->duration) / AV_TIME_BASE;
  } else if (video->duration != AV_NOPTS_VALUE && video->duration > 0) {
    info.duration = static_cast<double>(video->duration) * av_q2d(video->time_base);
  }
  return info;
}

}  // namespace nuvrel
