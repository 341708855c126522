// SPDX-License-Identifier: MIT
#include "platform/media/VideoProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/media/MediaLibraries.h"
#include "platform/media/Mp4Headers.h"
#include "platform/media/VideoContainers.h"

namespace nuvrel {
namespace {

struct FormatContextCloser {
  const MediaLibraries& av;
  AVFormatContext* context = nullptr;
  ~FormatContextCloser() { av.avformat_close_input(&context); }
};

// The decoder, packet and frame of one probe, freed together.
struct Decoding {
  const MediaLibraries& av;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Decoding() {
    av.av_frame_free(&frame);
    av.av_packet_free(&packet);
    av.avcodec_free_context(&decoder);
  }
};

// Bounds on what is read to find the first picture: a stream cut in the middle of a group of
// pictures (a recording of a broadcast) reaches its first key frame within some seconds.
constexpr int kMaxVideoPackets = 1000;
constexpr int64_t kMaxBytesToFirstPicture = 64 << 20;

// The size of the first picture `stream`'s decoder gives, as the decoder reports it (with the
// stream's cropping applied, as ffprobe's width and height): what a player shows. Nothing when
// no picture decodes: a track without samples, samples that are not pictures, a codec this
// libavcodec cannot decode.
struct FirstPicture {
  int width = 0;
  int height = 0;
  int packetsRead = 0;  // of the stream, up to the one that gave the picture
};
std::optional<FirstPicture> firstPicture(const MediaLibraries& av, AVFormatContext* context, const AVStream* stream) {
  const AVCodec* codec = av.avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return std::nullopt;
  Decoding decoding{av};
  decoding.decoder = av.avcodec_alloc_context3(codec);
  decoding.packet = av.av_packet_alloc();
  decoding.frame = av.av_frame_alloc();
  if (decoding.decoder == nullptr || decoding.packet == nullptr || decoding.frame == nullptr) return std::nullopt;
  AVCodecContext* decoder = decoding.decoder;
  if (av.avcodec_parameters_to_context(decoder, stream->codecpar) < 0) return std::nullopt;
  decoder->thread_count = 1;  // one picture: threads would only delay it
  if (av.avcodec_open2(decoder, codec, nullptr) < 0) return std::nullopt;

  int videoPackets = 0;
  int64_t bytes = 0;
  bool flushed = false;
  for (;;) {
    int rc = av.avcodec_receive_frame(decoder, decoding.frame);
    if (rc == 0) {
      if (decoder->width <= 0 || decoder->height <= 0) return std::nullopt;
      return FirstPicture{decoder->width, decoder->height, videoPackets};
    }
    if (rc != AVERROR(EAGAIN) || flushed) return std::nullopt;
    // The next packet of the stream; at the end of what may be read, the decoder gives what it
    // still holds.
    bool sent = false;
    while (!sent) {
      if (videoPackets >= kMaxVideoPackets || bytes > kMaxBytesToFirstPicture ||
          av.av_read_frame(context, decoding.packet) < 0) {
        av.avcodec_send_packet(decoder, nullptr);
        flushed = true;
        break;
      }
      bytes += decoding.packet->size;
      if (decoding.packet->stream_index == stream->index) {
        ++videoPackets;
        // A packet the decoder refuses (damage) is passed over, as a player does.
        sent = av.avcodec_send_packet(decoder, decoding.packet) == 0;
      }
      av.av_packet_unref(decoding.packet);
    }
  }
}

// Whether `stream` has another packet after the ones read: a track of one picture beside a
// sound track is the sound's cover, which some containers (Matroska) keep as an ordinary track.
bool holdsAnotherPacket(const MediaLibraries& av, AVFormatContext* context, const AVStream* stream) {
  Decoding decoding{av};
  decoding.packet = av.av_packet_alloc();
  if (decoding.packet == nullptr) return false;
  int64_t bytes = 0;
  while (bytes <= kMaxBytesToFirstPicture && av.av_read_frame(context, decoding.packet) >= 0) {
    bytes += decoding.packet->size;
    const bool ofStream = decoding.packet->stream_index == stream->index;
    av.av_packet_unref(decoding.packet);
    if (ofStream) return true;
  }
  return false;
}

bool hasSoundTrack(const AVFormatContext* context) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
  }
  return false;
}

// A file as the probe saw it: a rename keeps all of it, a write changes the time.
using FileKey = std::tuple<dev_t, ino_t, off_t, time_t, long>;

FileKey keyOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// A FIFO or a device would block or never end: regular files only.
bool regularFile(const std::string& path, struct stat& status) {
  return !path.empty() && stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

struct Answers {
  std::mutex mutex;
  std::map<FileKey, std::optional<VideoProbe::Info>> byFile;
};

Answers& answers() {
  static Answers* kept = new Answers;  // never destroyed: a probe may run while the process ends
  return *kept;
}

std::optional<VideoProbe::Info> probeWithLibraries(const std::string& path, const struct stat& status) {
  const MediaLibraries* libraries = MediaLibraries::get();
  if (libraries == nullptr) return std::nullopt;
  const MediaLibraries& av = *libraries;

  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "protocol_whitelist", "file", 0);
  av.av_dict_set(&options, "format_whitelist", kVideoContainers, 0);
  av.av_dict_set(&options, "probesize", "1000000", 0);
  av.av_dict_set(&options, "analyzeduration", "1000000", 0);
  FormatContextCloser closer{av};
  // The "file:" prefix keeps a name like "http:x" from being taken for another protocol.
  std::string url = "file:" + path;
  int rc = av.avformat_open_input(&closer.context, url.c_str(), nullptr, &options);
  av.av_dict_free(&options);
  if (rc < 0) return std::nullopt;

  const AVStream* video = firstVideoStream(closer.context);
  // Some containers (MPEG-TS, raw streams) tell streams or sizes only in their packets.
  if (video == nullptr || video->codecpar->width <= 0 || video->codecpar->height <= 0) {
    if (av.avformat_find_stream_info(closer.context, nullptr) < 0) return std::nullopt;
    video = firstVideoStream(closer.context);
  }
  if (video == nullptr) return std::nullopt;

  // A still picture or a sequence of them in a movie's boxes (HEIF, AVIF) is a photo, whatever
  // libavformat makes of its items and tracks.
  if (const AVDictionaryEntry* brand = av.av_dict_get(closer.context->metadata, "major_brand", nullptr, 0);
      std::string_view(closer.context->iformat->name).starts_with("mov,") && brand != nullptr &&
      Mp4Headers::pictureBrand(brand->value)) {
    return std::nullopt;
  }
  auto picture = firstPicture(av, closer.context, video);
  if (!picture) return std::nullopt;
  if (picture->packetsRead < 2 && hasSoundTrack(closer.context) && !holdsAnotherPacket(av, closer.context, video)) {
    return std::nullopt;
  }

  VideoProbe::Info info;
  info.byteSize = static_cast<int64_t>(status.st_size);
  info.width = picture->width;
  info.height = picture->height;
  if (closer.context->duration != AV_NOPTS_VALUE && closer.context->duration > 0) {
    info.duration = static_cast<double>(closer.context->duration) / AV_TIME_BASE;
  } else if (video->duration != AV_NOPTS_VALUE && video->duration > 0) {
    info.duration = static_cast<double>(video->duration) * av_q2d(video->time_base);
  }
  return info;
}

// MP4 and QuickTime files, most downloads, are answered from their headers: the media libraries
// (about 26 MiB of pages once mapped, 20-60 ms to open) are opened only for what the reader
// leaves to them.
std::optional<VideoProbe::Info> probeRegularFile(const std::string& path, const struct stat& status) {
  // Not blocking: the file was a regular one when looked at, but may have been swapped since.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    struct stat opened {};
    Mp4Headers::Answer answer;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) answer = Mp4Headers::read(fd, opened.st_size);
    ::close(fd);
    if (answer.verdict == Mp4Headers::Verdict::notVideo) return std::nullopt;
    if (answer.verdict == Mp4Headers::Verdict::video) {
      VideoProbe::Info info;
      info.byteSize = static_cast<int64_t>(opened.st_size);
      info.width = answer.width;
      info.height = answer.height;
      info.duration = static_cast<double>(answer.durationMicroseconds) / AV_TIME_BASE;
      return info;
    }
  }
  return probeWithLibraries(path, status);
}

}  // namespace

std::optional<VideoProbe::Info> VideoProbe::probe(const std::string& path) {
  struct stat status {};
  if (!regularFile(path, status)) return std::nullopt;
  {
    Answers& kept = answers();
    std::lock_guard lock(kept.mutex);
    if (auto it = kept.byFile.find(keyOf(status)); it != kept.byFile.end()) {
      auto answer = it->second;
      kept.byFile.erase(it);
      return answer;
    }
  }
  return probeRegularFile(path, status);
}

std::optional<VideoProbe::Info> VideoProbe::probeWithMediaLibraries(const std::string& path) {
  struct stat status {};
  if (!regularFile(path, status)) return std::nullopt;
  return probeWithLibraries(path, status);
}

void VideoProbe::probeAhead(const std::string& path) {
  struct stat status {};
  if (!regularFile(path, status)) return;
  auto answer = probeRegularFile(path, status);
  Answers& kept = answers();
  std::lock_guard lock(kept.mutex);
  // Answers of files that were never saved must not pile up.
  if (kept.byFile.size() >= 1024) kept.byFile.clear();
  kept.byFile[keyOf(status)] = answer;
}

}  // namespace nuvrel
