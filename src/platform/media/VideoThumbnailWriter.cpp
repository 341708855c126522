// SPDX-License-Identifier: MIT
#include "platform/media/VideoThumbnailWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/CRC32.h"
#include "platform/media/MediaLibraries.h"
#include "platform/media/ScaleLibrary.h"
#include "platform/media/VideoContainers.h"

namespace nuvrel {
namespace {

// Bounds on what is read to reach the picture, as the probe's.
constexpr int kMaxVideoPackets = 1000;
constexpr int64_t kMaxBytesRead = 64 << 20;

// The decoded picture and everything made on the way to it, freed together.
struct Decoding {
  const MediaLibraries& av;
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVFrame* earlier = nullptr;  // the last picture before the one looked for
  explicit Decoding(const MediaLibraries& libraries) : av(libraries) {}
  ~Decoding() {
    av.av_frame_free(&earlier);
    av.av_frame_free(&frame);
    av.av_packet_free(&packet);
    av.avcodec_free_context(&decoder);
    av.avformat_close_input(&format);
  }
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;
};

// Decodes into `decoding.frame` the first picture at or after a tenth of the video (or the last
// one before the end when none is), from the key frame before it. False with `failure` set when
// no picture decodes.
bool decodePicture(Decoding& decoding, const std::string& path, std::string& failure) {
  const MediaLibraries& av = decoding.av;
  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "protocol_whitelist", "file", 0);
  av.av_dict_set(&options, "format_whitelist", kVideoContainers, 0);
  std::string url = "file:" + path;
  int rc = av.avformat_open_input(&decoding.format, url.c_str(), nullptr, &options);
  av.av_dict_free(&options);
  if (rc < 0) {
    failure = "not a video that can be read (" + av.errorText(rc) + ")";
    return false;
  }
  if ((rc = av.avformat_find_stream_info(decoding.format, nullptr)) < 0) {
    failure = "not a video that can be read (" + av.errorText(rc) + ")";
    return false;
  }
  const AVStream* stream = firstVideoStream(decoding.format);
  const AVCodec* codec = stream == nullptr ? nullptr : av.avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    failure = stream == nullptr ? "no video stream" : "no decoder for its video";
    return false;
  }
  decoding.decoder = av.avcodec_alloc_context3(codec);
  decoding.packet = av.av_packet_alloc();
  decoding.frame = av.av_frame_alloc();
  decoding.earlier = av.av_frame_alloc();
  if (decoding.decoder == nullptr || decoding.packet == nullptr || decoding.frame == nullptr ||
      decoding.earlier == nullptr ||
      av.avcodec_parameters_to_context(decoding.decoder, stream->codecpar) < 0) {
    failure = "out of memory";
    return false;
  }
  decoding.decoder->thread_count = 1;  // one picture: threads would only delay it
  if ((rc = av.avcodec_open2(decoding.decoder, codec, nullptr)) < 0) {
    failure = "its video cannot be decoded (" + av.errorText(rc) + ")";
    return false;
  }

  // A tenth into the video, in the stream's time; from its start when the length is unknown.
  int64_t target = AV_NOPTS_VALUE;
  const AVFormatContext* format = decoding.format;
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
    int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    int64_t at = start + format->duration / 10;
    target = av.av_rescale_q(at, kAVTimeBaseQ, stream->time_base);
    // The key frame at or before it; a file that cannot seek is read from its start.
    if (av.avformat_seek_file(decoding.format, stream->index, INT64_MIN, target, target, 0) < 0) {
      target = AV_NOPTS_VALUE;
    }
  }

  int packets = 0;
  int64_t bytes = 0;
  bool flushed = false;
  for (;;) {
    rc = av.avcodec_receive_frame(decoding.decoder, decoding.frame);
    if (rc == 0) {
      int64_t time = decoding.frame->best_effort_timestamp;
      if (target == AV_NOPTS_VALUE || time == AV_NOPTS_VALUE || time >= target) return true;
      // Kept, for a video whose pictures end before the target.
      av.av_frame_unref(decoding.earlier);
      av.av_frame_move_ref(decoding.earlier, decoding.frame);
      continue;
    }
    if (rc != AVERROR(EAGAIN) || flushed) break;
    bool sent = false;
    while (!sent) {
      if (packets >= kMaxVideoPackets || bytes > kMaxBytesRead || av.av_read_frame(decoding.format, decoding.packet) < 0) {
        av.avcodec_send_packet(decoding.decoder, nullptr);
        flushed = true;
        break;
      }
      bytes += decoding.packet->size;
      if (decoding.packet->stream_index == stream->index) {
        ++packets;
        // A packet the decoder refuses (damage) is passed over, as a player does.
        sent = av.avcodec_send_packet(decoding.decoder, decoding.packet) == 0;
      }
      av.av_packet_unref(decoding.packet);
    }
  }
  if (decoding.earlier->data[0] != nullptr && decoding.earlier->width > 0) {
    av.av_frame_unref(decoding.frame);
    av.av_frame_move_ref(decoding.frame, decoding.earlier);
    return true;
  }
  failure = "no picture of its video decodes";
  return false;
}

// The size that fits `width` x `height` (as shown: the sample aspect applied) in a square of
// `side`, never larger than the picture itself.
std::pair<int, int> fittedSize(const AVFrame& frame, int side) {
  double width = frame.width, height = frame.height;
  if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0) {
    width = width * frame.sample_aspect_ratio.num / frame.sample_aspect_ratio.den;
  }
  double scale = std::min(1.0, side / std::max(width, height));
  return {std::max(1, static_cast<int>(width * scale + 0.5)), std::max(1, static_cast<int>(height * scale + 0.5))};
}

// The picture scaled to `width` x `height`, encoded as a PNG; empty on a failure.
std::string encodedPNG(const MediaLibraries& av, const ScaleLibrary& sws, const AVFrame& picture, int width, int height) {
  AVFrame* scaled = av.av_frame_alloc();
  AVCodecContext* encoder = nullptr;
  AVPacket* packet = av.av_packet_alloc();
  SwsContext* scaler = nullptr;
  std::string png;
  const AVCodec* codec = av.avcodec_find_encoder(AV_CODEC_ID_PNG);
  do {
    if (scaled == nullptr || packet == nullptr || codec == nullptr) break;
    scaled->format = AV_PIX_FMT_RGB24;
    scaled->width = width;
    scaled->height = height;
    if (av.av_frame_get_buffer(scaled, 0) < 0) break;
    scaler = sws.sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), width, height,
                                AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler == nullptr) break;
    if (sws.sws_scale(scaler, picture.data, picture.linesize, 0, picture.height, scaled->data, scaled->linesize) !=
        height) {
      break;
    }
    encoder = av.avcodec_alloc_context3(codec);
    if (encoder == nullptr) break;
    encoder->width = width;
    encoder->height = height;
    encoder->pix_fmt = AV_PIX_FMT_RGB24;
    encoder->time_base = AVRational{1, 1};
    if (av.avcodec_open2(encoder, codec, nullptr) < 0) break;
    if (av.avcodec_send_frame(encoder, scaled) < 0 || av.avcodec_receive_packet(encoder, packet) < 0) break;
    png.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
  } while (false);
  if (scaler != nullptr) sws.sws_freeContext(scaler);
  av.avcodec_free_context(&encoder);
  av.av_packet_free(&packet);
  av.av_frame_free(&scaled);
  return png;
}

void appendBigEndian(std::string& to, uint32_t value) {
  for (int i = 3; i >= 0; --i) to += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A PNG tEXt chunk: the keyword, a zero byte, the text.
std::string textChunk(const std::string& keyword, const std::string& text) {
  std::string body = "tEXt" + keyword + std::string(1, '\0') + text;
  std::string chunk;
  appendBigEndian(chunk, static_cast<uint32_t>(body.size() - 4));
  chunk += body;
  appendBigEndian(chunk, crc32Of(body));
  return chunk;
}

// `png` with `chunks` after its header chunk (IHDR, which a PNG begins with after its signature).
bool insertAfterHeader(std::string& png, const std::string& chunks) {
  constexpr size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;
  if (png.size() < kHeaderEnd || png.compare(12, 4, "IHDR") != 0) return false;
  png.insert(kHeaderEnd, chunks);
  return true;
}

// Makes `path` and the folders above it that are missing, private to the user (0700).
bool makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Writes `bytes` to `path` through a temporary file in its folder (0600), renamed into place.
bool writePrivately(const std::string& path, const std::string& bytes, std::string& failure) {
  static std::atomic<unsigned> counter{0};
  std::string temporary = path + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failure = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The mode asked for, whatever the process's umask.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  int error = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (ok) error = errno;
  failure = "cannot write " + path + ": " + std::strerror(error);
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace

bool VideoThumbnailWriter::write(const std::string& videoPath, const ThumbnailCache& cache, std::string& failure) {
  struct stat status {};
  if (videoPath.empty() || videoPath[0] != '/' || ::stat(videoPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    failure = "not a file";
    return false;
  }
  // The folders first: where the cache cannot be written, no library is opened for nothing.
  for (auto size : {ThumbnailCache::Size::normal, ThumbnailCache::Size::large}) {
    if (!makeFolders(cache.folderFor(size))) {
      failure = "cannot make " + cache.folderFor(size) + ": " + std::strerror(errno);
      return false;
    }
  }
  const MediaLibraries* libraries = MediaLibraries::get();
  const ScaleLibrary* scaling = libraries == nullptr ? nullptr : ScaleLibrary::get();
  if (scaling == nullptr) {
    failure = "the media libraries (libavcodec, libswscale) are not installed";
    return false;
  }
  Decoding decoding(*libraries);
  if (!decodePicture(decoding, videoPath, failure)) return false;

  const std::string uri = ThumbnailCache::fileURI(videoPath);
  const std::string chunks =
      textChunk("Thumb::URI", uri) + textChunk("Thumb::MTime", std::to_string(static_cast<long long>(status.st_mtime)));
  // Both encoded before either is written: a picture that cannot be made leaves no file.
  std::vector<std::pair<std::string, std::string>> files;
  for (auto size : {ThumbnailCache::Size::normal, ThumbnailCache::Size::large}) {
    auto [width, height] = fittedSize(*decoding.frame, static_cast<int>(size));
    std::string png = encodedPNG(*libraries, *scaling, *decoding.frame, width, height);
    if (png.empty() || !insertAfterHeader(png, chunks)) {
      failure = "its picture cannot be encoded as PNG";
      return false;
    }
    files.emplace_back(cache.pathFor(uri, size), std::move(png));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!writePrivately(files[i].first, files[i].second, failure)) {
      for (size_t j = 0; j < i; ++j) ::unlink(files[j].first.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace nuvrel
