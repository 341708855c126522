// SPDX-License-Identifier: MIT
#include "platform/media/AVStreamRemuxer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media/ConcatenatedFiles.h"
#include "platform/media/MediaLibraries.h"

namespace nuvrel {
namespace {

// The demuxers a rendition may need: segments are transport streams or fragmented MP4, an audio
// rendition may be packed audio. No playlist demuxer: it would open further files or URLs.
constexpr const char* kSegmentContainers = "mpegts,mov,aac,mp3,ac3,eac3";

// A jump of a transport stream's timestamps is a discontinuity (the encoder was restarted,
// segments of two streams were spliced), closed up rather than copied, so that the output plays
// on: a step back of more than a tenth of a second, or forward by more than ten seconds.
constexpr int64_t kDiscontinuityBackMicroseconds = 100'000;
constexpr int64_t kDiscontinuityForwardMicroseconds = 10'000'000;

constexpr int kReadBufferSize = 64 * 1024;

ErrorRef mediaError(int code, std::string text) { return makeError(kMediaErrorDomain, code, std::move(text)); }

int readPacket(void* opaque, uint8_t* buffer, int size) {
  auto* files = static_cast<ConcatenatedFiles*>(opaque);
  int64_t got = files->read(buffer, size);
  if (got < 0) return AVERROR(EIO);
  if (got == 0) return AVERROR_EOF;
  return static_cast<int>(got);
}

int64_t seekPacket(void* opaque, int64_t offset, int whence) {
  auto* files = static_cast<ConcatenatedFiles*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return files->size();
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = files->position(); break;
    case SEEK_END: base = files->size(); break;
    default: return AVERROR(EINVAL);
  }
  if (!files->seek(base + offset)) return AVERROR(EINVAL);
  return files->position();
}

// One rendition being read: its files as one, the demuxer over them, the output stream each of
// its streams is copied to (-1: left out), and its next packet.
struct Input {
  const MediaLibraries& av;
  std::string name;  // "video" or "audio", for the errors' texts
  ConcatenatedFiles files;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  std::vector<int> outputOf;
  bool holdsPacket = false;
  bool ended = false;
  // Added to every timestamp (microseconds): the start taken off, discontinuities closed up.
  int64_t shift = 0;
  // Where the next packet of each stream was expected (microseconds, shifted), by the last one's
  // end.
  std::vector<int64_t> expectedNext;

  explicit Input(const MediaLibraries& libraries, std::string renditionName)
      : av(libraries), name(std::move(renditionName)) {}
  ~Input() {
    av.av_packet_free(&packet);
    av.avformat_close_input(&format);
    if (io != nullptr) {
      av.av_free(io->buffer);
      av.avio_context_free(&io);
    }
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
};

std::vector<std::string> filesOf(const StreamRendition& rendition) {
  std::vector<std::string> paths;
  if (!rendition.initSection.empty()) paths.push_back(rendition.initSection);
  paths.insert(paths.end(), rendition.segments.begin(), rendition.segments.end());
  return paths;
}

ErrorRef openInput(Input& input, const StreamRendition& rendition) {
  const MediaLibraries& av = input.av;
  if (rendition.segments.empty()) return mediaError(0, "The stream's " + input.name + " has no segments");
  if (std::string failure = input.files.open(filesOf(rendition)); !failure.empty()) {
    return mediaError(0, "The stream's " + input.name + " could not be read: " + failure);
  }
  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kReadBufferSize));
  if (buffer == nullptr) return mediaError(AVERROR(ENOMEM), "Out of memory reading the stream");
  input.io = av.avio_alloc_context(buffer, kReadBufferSize, 0, &input.files, readPacket, nullptr, seekPacket);
  if (input.io == nullptr) {
    av.av_free(buffer);
    return mediaError(AVERROR(ENOMEM), "Out of memory reading the stream");
  }
  input.format = av.avformat_alloc_context();
  input.packet = av.av_packet_alloc();
  if (input.format == nullptr || input.packet == nullptr) {
    return mediaError(AVERROR(ENOMEM), "Out of memory reading the stream");
  }
  input.format->pb = input.io;
  input.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "format_whitelist", kSegmentContainers, 0);
  av.av_dict_set(&options, "protocol_whitelist", "file", 0);
  int rc = av.avformat_open_input(&input.format, nullptr, nullptr, &options);
  av.av_dict_free(&options);
  if (rc < 0) {
    // avformat_open_input freed the context on failure.
    return mediaError(rc, "The stream's " + input.name + " is not in a format that can be read (" +
                              av.errorText(rc) + ")");
  }
  rc = av.avformat_find_stream_info(input.format, nullptr);
  if (rc < 0) return mediaError(rc, "The stream's " + input.name + " could not be read (" + av.errorText(rc) + ")");
  return nullptr;
}

bool copied(const AVStream* stream, bool audioOnly) {
  AVMediaType type = stream->codecpar->codec_type;
  if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) return false;
  return type == AVMEDIA_TYPE_AUDIO || (!audioOnly && type == AVMEDIA_TYPE_VIDEO);
}

// Adds the output streams of `input`'s streams that are copied (video and audio; of an audio
// rendition, its audio only). Yields how many of them are video.
ErrorRef addStreams(Input& input, AVFormatContext* output, bool audioOnly, int& videoStreams) {
  const MediaLibraries& av = input.av;
  input.outputOf.assign(input.format->nb_streams, -1);
  input.expectedNext.assign(input.format->nb_streams, AV_NOPTS_VALUE);
  for (unsigned i = 0; i < input.format->nb_streams; ++i) {
    const AVStream* stream = input.format->streams[i];
    if (!copied(stream, audioOnly) || stream->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
    AVStream* out = av.avformat_new_stream(output, nullptr);
    if (out == nullptr) return mediaError(AVERROR(ENOMEM), "Out of memory writing the stream");
    int rc = av.avcodec_parameters_copy(out->codecpar, stream->codecpar);
    if (rc < 0) return mediaError(rc, "The stream could not be copied (" + av.errorText(rc) + ")");
    // A transport stream's tags mean nothing in an MP4: the muxer chooses its own.
    out->codecpar->codec_tag = 0;
    out->time_base = stream->time_base;
    out->disposition = stream->disposition;
    input.outputOf[i] = out->index;
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++videoStreams;
  }
  return nullptr;
}

// Reads `input`'s next packet of a copied stream into its packet; holdsPacket false at its end.
// A read that fails other than at the end is an error: the segments were downloaded whole.
ErrorRef readNext(Input& input) {
  const MediaLibraries& av = input.av;
  input.holdsPacket = false;
  while (!input.ended) {
    int rc = av.av_read_frame(input.format, input.packet);
    if (rc == AVERROR_EOF) {
      input.ended = true;
      break;
    }
    if (rc < 0) {
      input.ended = true;
      return mediaError(rc, "The stream's " + input.name + " could not be read (" + av.errorText(rc) + ")");
    }
    const AVPacket* packet = input.packet;
    if (packet->stream_index >= 0 && static_cast<size_t>(packet->stream_index) < input.outputOf.size() &&
        input.outputOf[packet->stream_index] >= 0 && packet->dts != AV_NOPTS_VALUE) {
      input.holdsPacket = true;
      return nullptr;
    }
    av.av_packet_unref(input.packet);
  }
  return nullptr;
}

// The held packet's decoding time in microseconds, shifted.
int64_t heldTime(const Input& input) {
  const AVStream* stream = input.format->streams[input.packet->stream_index];
  return input.av.av_rescale_q(input.packet->dts, stream->time_base, kAVTimeBaseQ) + input.shift;
}

// The earliest start of the renditions (microseconds): what becomes zero in the output.
int64_t earliestStart(const std::vector<Input*>& inputs) {
  int64_t start = std::numeric_limits<int64_t>::max();
  for (const Input* input : inputs) {
    if (input->format->start_time != AV_NOPTS_VALUE) start = std::min(start, input->format->start_time);
  }
  return start == std::numeric_limits<int64_t>::max() ? 0 : start;
}

// Closes up a jump in a transport stream's timestamps: the packet that jumped, and every packet of
// its rendition after it, follow where its stream was expected to go on. The expectations are of
// the output's timeline, so the rendition's other streams, which jumped too, go on where theirs
// stand once shifted.
void closeUpDiscontinuity(Input& input) {
  if ((input.format->iformat->flags & AVFMT_TS_DISCONT) == 0) return;
  const int index = input.packet->stream_index;
  const AVStream* stream = input.format->streams[index];
  int64_t& expected = input.expectedNext[index];
  int64_t time = heldTime(input);
  if (expected != AV_NOPTS_VALUE) {
    int64_t jump = time - expected;
    if (jump < -kDiscontinuityBackMicroseconds || jump > kDiscontinuityForwardMicroseconds) {
      input.shift -= jump;
      time -= jump;
    }
  }
  int64_t duration = input.packet->duration > 0
                         ? input.av.av_rescale_q(input.packet->duration, stream->time_base, kAVTimeBaseQ)
                         : 0;
  expected = std::max(expected == AV_NOPTS_VALUE ? time : expected, time + duration);
}

// Moves the held packet's timestamps into its output stream's time base, shifted, with a decoding
// time that grows (a packet whose time does not grow is put just after the one before it, its
// presentation time kept at or after it).
void retime(Input& input, AVFormatContext* output, std::vector<int64_t>& lastDts) {
  const MediaLibraries& av = input.av;
  AVPacket* packet = input.packet;
  const AVStream* in = input.format->streams[packet->stream_index];
  int index = input.outputOf[packet->stream_index];
  const AVStream* out = output->streams[index];
  int64_t shift = av.av_rescale_q(input.shift, kAVTimeBaseQ, out->time_base);
  av.av_packet_rescale_ts(packet, in->time_base, out->time_base);
  packet->dts += shift;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
  if (lastDts[index] != AV_NOPTS_VALUE && packet->dts <= lastDts[index]) {
    int64_t least = lastDts[index] + 1;
    if (packet->pts != AV_NOPTS_VALUE && packet->pts >= packet->dts) packet->pts = std::max(packet->pts, least);
    packet->dts = least;
  }
  if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) packet->pts = packet->dts;
  lastDts[index] = packet->dts;
  packet->stream_index = index;
  packet->pos = -1;
}

// The output file, closed and freed (and its file removed unless it was finished) at the end.
struct Output {
  const MediaLibraries& av;
  std::string path;
  AVFormatContext* format = nullptr;
  bool finished = false;
  explicit Output(const MediaLibraries& libraries) : av(libraries) {}
  ~Output() {
    if (format != nullptr) {
      if (format->pb != nullptr) av.avio_closep(&format->pb);
      av.avformat_free_context(format);
    }
    if (!finished && !path.empty()) ::unlink(path.c_str());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
};

// A name beside `outputPath` that no other remux of this process or another uses.
std::string temporaryPathBeside(const std::string& outputPath) {
  static std::atomic<unsigned> counter{0};
  return outputPath + ".remux-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".mp4";
}

ErrorRef copyPackets(std::vector<Input*>& inputs, AVFormatContext* output) {
  const MediaLibraries& av = *MediaLibraries::get();
  std::vector<int64_t> lastDts(output->nb_streams, AV_NOPTS_VALUE);
  int64_t start = earliestStart(inputs);
  for (Input* input : inputs) {
    input->shift = -start;
    if (ErrorRef error = readNext(*input)) return error;
  }
  int64_t written = 0;
  for (;;) {
    // The rendition whose held packet comes first, so that the muxer's queue stays short.
    Input* next = nullptr;
    for (Input* input : inputs) {
      if (input->holdsPacket && (next == nullptr || heldTime(*input) < heldTime(*next))) next = input;
    }
    if (next == nullptr) {
      return written > 0 ? nullptr : mediaError(0, "The stream's segments hold no packets");
    }
    closeUpDiscontinuity(*next);
    retime(*next, output, lastDts);
    int rc = av.av_interleaved_write_frame(output, next->packet);
    if (rc < 0) return mediaError(rc, "The stream could not be written (" + av.errorText(rc) + ")");
    ++written;
    if (ErrorRef error = readNext(*next)) return error;
  }
}

}  // namespace

ErrorRef AVStreamRemuxer::remux(const StreamRendition& video, const std::optional<StreamRendition>& audio,
                                const std::string& outputPath) {
  const MediaLibraries* libraries = MediaLibraries::get();
  if (libraries == nullptr) return mediaError(0, "The media libraries (libavformat, libavcodec) are not installed");
  const MediaLibraries& av = *libraries;
  std::error_code ignored;
  std::filesystem::remove(outputPath, ignored);

  Input videoInput(av, "video");
  std::optional<Input> audioInput;
  std::vector<Input*> inputs{&videoInput};
  if (ErrorRef error = openInput(videoInput, video)) return error;
  if (audio) {
    audioInput.emplace(av, "audio");
    if (ErrorRef error = openInput(*audioInput, *audio)) return error;
    inputs.push_back(&*audioInput);
  }

  Output output(av);
  std::string temporary = temporaryPathBeside(outputPath);
  std::string url = "file:" + temporary;
  int rc = av.avformat_alloc_output_context2(&output.format, nullptr, "mp4", url.c_str());
  if (rc < 0 || output.format == nullptr) return mediaError(rc, "The MP4 muxer is missing (" + av.errorText(rc) + ")");
  int videoStreams = 0;
  if (ErrorRef error = addStreams(videoInput, output.format, false, videoStreams)) return error;
  if (videoStreams == 0) return mediaError(0, "The stream's video rendition holds no video");
  if (audioInput) {
    int none = 0;
    if (ErrorRef error = addStreams(*audioInput, output.format, true, none)) return error;
  }

  rc = av.avio_open2(&output.format->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (rc < 0) return mediaError(rc, "Cannot write " + temporary + " (" + av.errorText(rc) + ")");
  output.path = temporary;
  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "movflags", "+faststart", 0);
  rc = av.avformat_write_header(output.format, &options);
  av.av_dict_free(&options);
  if (rc < 0) return mediaError(rc, "The stream's streams cannot be put in an MP4 (" + av.errorText(rc) + ")");
  if (ErrorRef error = copyPackets(inputs, output.format)) return error;
  rc = av.av_write_trailer(output.format);
  if (rc < 0) return mediaError(rc, "The MP4 could not be finished (" + av.errorText(rc) + ")");
  rc = av.avio_closep(&output.format->pb);
  if (rc < 0) return mediaError(rc, "The MP4 could not be written (" + av.errorText(rc) + ")");
  if (::rename(temporary.c_str(), outputPath.c_str()) != 0) {
    int code = AVERROR(errno);
    return mediaError(code, "Cannot put the MP4 at " + outputPath + " (" + av.errorText(code) + ")");
  }
  output.finished = true;
  return nullptr;
}

}  // namespace nuvrel
