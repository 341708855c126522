// SPDX-License-Identifier: MIT
#include "platform/media/Mp4Headers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/media/VideoProbe.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

using Verdict = Mp4Headers::Verdict;

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a reader opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Goes through the overload that takes a descriptor and a size; the other tests mostly hand the
// bytes over in memory. A file that cannot be opened gives a default Answer.
Mp4Headers::Answer readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto answer = Mp4Headers::read(fd, static_cast<int64_t>(std::filesystem::file_size(path)));
  ::close(fd);
  return answer;
}

// The reader's answer, when it gives one, must be libavformat's to the last bit the probe keeps.
void expectSameAsLibavformat(const Mp4Headers::Answer& answer, const std::string& path) {
  // Asks the media libraries directly, so the expected values do not depend on the header reader
  // under test.
  auto libav = VideoProbe::probeWithMediaLibraries(path);
  switch (answer.verdict) {
    // An unknown verdict claims nothing, so there is nothing to compare; only the check of the
    // whole probe below applies.
    case Verdict::unknown: break;
    case Verdict::notVideo: EXPECT_FALSE(libav.has_value()); break;
    case Verdict::video:
      // Guards the dereferences below. A fatal failure here returns from this helper only, and the
      // calling test goes on.
      ASSERT_TRUE(libav.has_value());
      EXPECT_EQ(answer.width, libav->width);
      EXPECT_EQ(answer.height, libav->height);
      // The doubles are compared exactly, on purpose: a duration rounded to a neighbouring
      // microsecond must fail.
      EXPECT_EQ(static_cast<double>(answer.durationMicroseconds) / 1000000, libav->duration);
      break;
  }
  // And the probe as a whole gives libavformat's answer, whoever gave it.
  auto probed = VideoProbe::probe(path);
  // Both must agree on whether there is a video at all before the fields are read; two empty
  // results pass without further checks.
  ASSERT_EQ(probed.has_value(), libav.has_value());
  if (probed) {
    EXPECT_EQ(probed->width, libav->width);
    EXPECT_EQ(probed->height, libav->height);
    EXPECT_EQ(probed->duration, libav->duration);
    EXPECT_EQ(probed->byteSize, libav->byteSize);
  }
}

class Mp4HeadersTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (temp_.path() / name).string(); }

  // Makes `name` with ffmpeg from a test pattern (and a tone, when `sound`).
  std::string make(const std::string& name, const std::string& size, std::vector<std::string> options,
                   bool sound = false) const {
    // The inputs come first, then the length and the case's options, and the output name last,
    // because ffmpeg applies options to the file that follows them.
    std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=" + size + ":rate=10"};
    if (sound) command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"});
    // At 10 frames a second this gives 17 pictures, and it also cuts the three-second tone, so
    // that picture and sound end close together.
    command.insert(command.end(), {"-t", "1.7"});
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(path(name));
    EXPECT_EQ(TestVideos::run(command), 0) << name;
    return path(name);
  }

  TemporaryDirectory temp_{"nuvrel-mp4"};
};

TEST_F(Mp4HeadersTest, AnswersAsLibavformatDoesOrLeavesTheFileToIt) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  // The base list is taken by value, so h264 itself stays unchanged for the cases that follow.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Made before the table because the cover art case copies this picture into its file.
  const std::string png = path("cover.png");
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=64x48", "-frames:v", "1", png}),
            0);

  struct Case {
    const char* name;
    // A function rather than a path, so each file is made only when its case runs, with the case's
    // name in the trace should ffmpeg fail.
    std::function<std::string()> make;
    Verdict expected;
  };
  const Case cases[] = {
      {"mp4, index at the end", [&] { return make("end.mp4", "160x120", h264); }, Verdict::video},
      {"mp4, index at the front",
       [&] { return make("front.mp4", "160x120", with(h264, {"-movflags", "+faststart"})); }, Verdict::video},
      {"mov, index at the end", [&] { return make("end.mov", "320x240", h264); }, Verdict::video},
      {"mov, index at the front",
       [&] { return make("front.mov", "320x240", with(h264, {"-movflags", "+faststart"})); }, Verdict::video},
      {"mp4 with sound", [&] { return make("sound.mp4", "96x64", with(h264, {"-c:a", "aac"}), true); },
       Verdict::video},
      {"mov with sound", [&] { return make("sound.mov", "96x64", with(h264, {"-c:a", "aac"}), true); },
       Verdict::video},
      {"odd size", [&] { return make("odd.mp4", "161x93", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}); },
       Verdict::video},
      {"B-frames: composition offsets and an edit list",
       [&] { return make("bframes.mp4", "128x96", {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"}); },
       Verdict::video},
      {"a start offset", [&] { return make("offset.mp4", "128x96", with(h264, {"-output_ts_offset", "0.75"})); },
       Verdict::video},
      {"sound starting later than the picture",
       [&] { return make("late.mp4", "128x96", with(h264, {"-af", "adelay=400:all=1", "-c:a", "aac"}), true); },
       Verdict::video},
      {"rotated (display matrix)",
       [&] { return make("rotated.mp4", "160x96", with(h264, {"-metadata:s:v", "rotate=90"})); }, Verdict::video},
      {"a display size other than the coded one",
       [&] { return make("wide.mp4", "160x120", with(h264, {"-aspect", "16:9"})); }, Verdict::video},
      {"HEVC, hev1", [&] { return make("hev1.mp4", "128x96", {"-c:v", "libx265", "-x265-params", "log-level=none"}); },
       Verdict::video},
      {"HEVC, hvc1",
       [&] {
         // The tag changes the name of the sample entry; without it ffmpeg writes hev1, as the
         // entry check in a later case relies on.
         return make("hvc1.mp4", "128x96", {"-c:v", "libx265", "-x265-params", "log-level=none", "-tag:v", "hvc1"});
       },
       Verdict::video},
      {"HEVC cropped by its conformance window",
       [&] { return make("hevc-window.mp4", "130x98", {"-c:v", "libx265", "-x265-params", "log-level=none"}); },
       Verdict::video},
      // Cropping counts in chroma samples, whose spacing the chroma format sets.
      {"H.264 4:2:2 at 10 bits, cropped",
       [&] { return make("h264-422.mp4", "130x98", {"-c:v", "libx264", "-pix_fmt", "yuv422p10le"}); }, Verdict::video},
      {"HEVC 4:4:4, cropped",
       [&] {
         // In 4:4:4 the chroma is as dense as the luma, so cropping counts single samples: going
         // from 136x104 to 130x98 takes 6 units across and 6 down.
         return make("hevc-444.mp4", "130x98", {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv444p"});
       },
       Verdict::video},
      {"HEVC 4:2:2 at 10 bits, cropped",
       [&] {
         // In 4:2:2 the chroma is halved across but not down, so the same cropping from 136x104 to
         // 130x98 takes 3 units across and 6 down. A reader that used one spacing for both
         // directions would get a wrong size here.
         return make("hevc-422.mp4", "130x98",
                     {"-c:v", "libx265", "-x265-params", "log-level=none", "-pix_fmt", "yuv422p10le"});
       },
       Verdict::video},
      {"HEVC, the sample entry giving the coded size",
       [&] {
         std::string bytes =
             readBytes(make("hevc-entry.mp4", "130x98", {"-c:v", "libx265", "-x265-params", "log-level=none"}));
         // Skips the type "stsd", the 8 bytes of version, flags and entry count, and the 4-byte
         // size of the first entry, which lands on that entry's type.
         size_t entry = bytes.find("stsd") + 4 + 8 + 4;
         EXPECT_EQ(bytes.substr(entry, 4), "hev1");
         // After the entry's type come 24 bytes of other fields, then a two-byte width at 24 and
         // height at 26. Both sizes are below 256, so only the low bytes at 25 and 27 change: 130
         // becomes 136 and 98 becomes 104, each rounded up to a multiple of 8.
         bytes[entry + 4 + 25] = static_cast<char>(136);
         bytes[entry + 4 + 27] = 104;
         writeBytes(path("hevc-entry.mp4"), bytes);
         return path("hevc-entry.mp4");
       },
       Verdict::video},
      {"interlaced", [&] { return make("fields.mp4", "160x120", with(h264, {"-flags", "+ildct+ilme"})); },
       Verdict::video},
      {"1080 lines, coded as 1088 and cropped by the stream",
       [&] { return make("hd.mp4", "1920x1080", with(h264, {"-frames:v", "2"})); }, Verdict::video},
      {"1080 lines, the sample entry giving the coded 1088",
       [&] {
         std::string bytes = readBytes(make("hd-entry.mp4", "1920x1080", with(h264, {"-frames:v", "2"})));
         size_t entry = bytes.find("stsd") + 4 + 8 + 4;
         EXPECT_EQ(bytes.substr(entry, 4), "avc1");
         // The height needs both of its bytes here, being above 255: 1088 is 0x0440, so 0x04 is
         // written at 26 and 0x40 at 27. The width is left at 1920.
         bytes[entry + 4 + 26] = 1088 >> 8;
         bytes[entry + 4 + 27] = 1088 & 0xFF;
         writeBytes(path("hd-entry.mp4"), bytes);
         return path("hd-entry.mp4");
       },
       Verdict::video},
      {"3gp", [&] { return make("phone.3gp", "176x144", with(h264, {"-c:a", "aac", "-ac", "1", "-ar", "8000"}), true); },
       Verdict::video},
      {"padded with a 64-bit free box", [] { return TestVideos::largeVideo(3 << 20); }, Verdict::video},
      {"padded with random bytes",
       [&] {
         // With the index at the front, the samples' box is the end of the file, and the random
         // bytes land where a reader would look for the next box.
         std::string bytes = readBytes(make("padded.mp4", "128x96", with(h264, {"-movflags", "+faststart"})));
         // The fixed seed gives the same bytes on every run, so a failure can be repeated.
         std::mt19937 random(7);
         for (int i = 0; i < 65536; ++i) bytes.push_back(static_cast<char>(random() & 0xFF));
         writeBytes(path("padded.mp4"), bytes);
         return path("padded.mp4");
       },
       Verdict::video},
      {"sound only (m4a)", [] { return TestVideos::audioOnlyFile(); }, Verdict::notVideo},
      {"sound with cover art",
       [&] {
         std::string out = path("cover.m4a");
         // The picture is stored as a video stream but marked as an attached one. It has to count
         // as cover art, not as a video.
         EXPECT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                    TestVideos::audioOnlyFile(), "-i", png, "-map", "0", "-map", "1", "-c", "copy",
                                    "-disposition:v", "attached_pic", out}),
                   0);
         return out;
       },
       Verdict::notVideo},
      // Left to libavformat: sizes its decoder finds, fragments, a choice between tracks, damage.
      {"Motion JPEG in mov", [&] { return make("mjpeg.mov", "161x93", {"-c:v", "mjpeg", "-pix_fmt", "yuvj444p"}); },
       Verdict::unknown},
      {"MPEG-4 part 2 in mp4", [&] { return make("mpeg4.mp4", "128x96", {"-c:v", "mpeg4"}); }, Verdict::unknown},
      {"MPEG-4 part 2 in mov", [&] { return make("mpeg4.mov", "128x96", {"-c:v", "mpeg4"}); }, Verdict::unknown},
      {"Motion JPEG in mp4", [&] { return make("mjpeg.mp4", "128x96", {"-c:v", "mjpeg"}); }, Verdict::unknown},
      {"fragmented",
       [&] { return make("fragments.mp4", "128x96", with(h264, {"-movflags", "frag_keyframe+empty_moov"})); },
       Verdict::unknown},
      {"two video tracks",
       [&] {
         std::string out = path("two.mp4");
         // Mapping the input twice puts its streams into the output twice, which gives two video
         // tracks without a second source.
         EXPECT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", TestVideos::video(),
                                    "-map", "0", "-map", "0", "-c", "copy", out}),
                   0);
         return out;
       },
       Verdict::unknown},
      {"with subtitles",
       [&] {
         std::string srt = path("lines.srt");
         writeBytes(srt, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
         std::string out = path("subtitles.mp4");
         // Picture streams are copied, and the one cue is converted to mov_text, the form MP4
         // keeps subtitles in.
         EXPECT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", TestVideos::video(),
                                    "-i", srt, "-map", "0", "-map", "1", "-c:v", "copy", "-c:s", "mov_text", out}),
                   0);
         return out;
       },
       Verdict::unknown},
      {"cut short, index at the end",
       [&] {
         std::string bytes = readBytes(make("cut-end.mp4", "160x120", h264));
         // The index is written last, so the first third of the file has lost it.
         writeBytes(path("cut-end.mp4"), bytes.substr(0, bytes.size() / 3));
         return path("cut-end.mp4");
       },
       Verdict::unknown},
      {"cut short, index at the front",
       [&] {
         std::string bytes = readBytes(make("cut-front.mp4", "160x120", with(h264, {"-movflags", "+faststart"})));
         // Here the index comes first and what the cut removes is the end of the samples, so the
         // index describes more data than the file holds.
         writeBytes(path("cut-front.mp4"), bytes.substr(0, bytes.size() * 2 / 3));
         return path("cut-front.mp4");
       },
       Verdict::unknown},
      {"a box claiming 2^62 bytes",
       [&] {
         std::string bytes = readBytes(make("huge.mp4", "160x120", with(h264, {"-movflags", "+faststart"})));
         // A 32-bit size of 1 says that a 64-bit size follows the type, and a leading 0x40 makes
         // that 2^62. The length 16 is given because the literal holds zero bytes, and the literal
         // is split before "free" because the f would otherwise be read as another hex digit of
         // \x01.
         bytes += std::string("\0\0\0\x01" "free" "\x40\0\0\0\0\0\0\0", 16);
         writeBytes(path("huge.mp4"), bytes);
         return path("huge.mp4");
       },
       Verdict::unknown},
  };
  // Copied into a vector because the AVIF cases can be added only where this ffmpeg is able to
  // make such files.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Pictures in a movie's boxes, which libavformat gives as video streams.
  if (!TestVideos::avifPicture(1, "still.avif").empty()) {
    // The name ends in .mp4 although the contents are a picture, so the verdict has to come from
    // the bytes.
    all.push_back({"a still AVIF picture named .mp4", [] { return TestVideos::avifPicture(1, "still-avif.mp4"); },
                   Verdict::notVideo});
    all.push_back({"an AVIF picture sequence", [] { return TestVideos::avifPicture(10, "sequence.avif"); },
                   Verdict::notVideo});
  } else {
    // The missing cases do not fail the test; this message is the only sign that they were not
    // run.
    std::printf("ffmpeg here cannot make AVIF (libaom-av1, avif muxer): its cases are left out\n");
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    std::string file = c.make();
    auto answer = readFile(file);
    EXPECT_EQ(answer.verdict, c.expected);
    // The table fixes which verdict is expected, and this checks that the values given with it are
    // libavformat's, so a confident but wrong answer fails too.
    expectSameAsLibavformat(answer, file);
    // From memory as from the file.
    auto fromBytes = Mp4Headers::read(readBytes(file));
    // The size is not compared here, only the verdict and the duration, between the two ways of
    // reading.
    EXPECT_EQ(fromBytes.verdict, answer.verdict);
    EXPECT_EQ(fromBytes.durationMicroseconds, answer.durationMicroseconds);
  }
}

// --- hand-made files --------------------------------------------------------------------------

std::string be(uint64_t value, int bytes) {
  std::string out;
  // The most significant byte comes first, as MP4 stores numbers: be(0x200, 4) gives 00 00 02 00.
  // Bits that do not fit in the given number of bytes are dropped.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The size counts its own 8-byte header, so box("free", "") is 00 00 00 08 followed by the type.
// The type must be four characters long, or everything after it shifts.
std::string box(const std::string& type, const std::string& payload) {
  return be(payload.size() + 8, 4) + type + payload;
}

std::string zeros(size_t n) { return std::string(n, '\0'); }

// One H.264 picture of 64x48 made by ffmpeg: its decoder configuration box and its sample.
struct H264Picture {
  std::string avcC;
  std::string sample;
};

const H264Picture& picture() {
  // A function-local static, so ffmpeg runs once, at the first call, and every Movie then copies
  // its defaults from the same picture.
  static const H264Picture made = [] {
    // One frame, its samples' box before the movie's index: the box holds just the one sample.
    std::string bytes = readBytes(TestVideos::video(64, 48, 0.1));
    H264Picture p;
    // A box's type follows its 4-byte size, so stepping back 4 from the type finds where the box
    // begins.
    size_t avcC = bytes.find("avcC") - 4;
    // Takes the box whole, header included, so it can be put into a sample entry as it is. Only
    // the low two bytes of the size are read, which is enough for a box under 65536 bytes.
    p.avcC = bytes.substr(avcC, static_cast<uint8_t>(bytes[avcC + 2]) << 8 | static_cast<uint8_t>(bytes[avcC + 3]));
    size_t mdat = bytes.find("mdat") - 4;
    uint32_t size = 0;
    // Builds the size from its four bytes, highest first. The 8 bytes of header it includes are
    // taken off below to leave the sample alone.
    for (size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<uint8_t>(bytes[mdat + i]);
    p.sample = bytes.substr(mdat + 8, size - 8);
    return p;
  }();
  return made;
}

// The parts of a one-track movie that the cases below change.
struct Movie {
  std::string brand = "isom";
  int mvhdVersion = 0;
  uint32_t timeScale = 600;
  uint64_t duration = 1501;  // 2.501667 s: rounded to the microsecond as libavformat does
  int mdhdVersion = 0;
  std::string handler = "vide";
  std::string format = "avc1";
  uint16_t width = 64;
  uint16_t height = 48;
  // The file has a single chunk, so 1 is the only value that names one that exists.
  uint32_t firstChunkOfLastRun = 1;
  uint32_t sampleCount = 1;
  std::string avcC = picture().avcC;
  std::string sample = picture().sample;
  // Added to the true position of the sample; anything but 0 makes the index point beside it.
  int64_t chunkOffsetChange = 0;
  int tracks = 1;
  std::string inMoov;  // extra boxes
  std::string inTrak;
  std::string inStbl;
  std::string inEntry;

  std::string bytes() const {
    // The chunk offset points at the sample in the samples' box after the index, whose size
    // does not depend on the offset.
    std::string head = bytesWithChunkAt(0);
    // The samples' box comes last and holds only the sample, so the sample starts its own length
    // before the end of the file. A negative change works too, as the unsigned sum wraps back to
    // the smaller offset.
    return bytesWithChunkAt(head.size() - sample.size() + chunkOffsetChange);
  }

  std::string bytesWithChunkAt(uint64_t chunkOffset) const {
    // The identity matrix: ones as 16.16 fixed point, 0x10000, and the last entry as 2.30,
    // 0x40000000. Any other matrix would mean a rotated or scaled picture.
    std::string matrix = be(0x10000, 4) + zeros(12) + be(0x10000, 4) + zeros(12) + be(0x40000000, 4);
    // Version 1 has 8-byte times and an 8-byte duration, where version 0 has 4 bytes for each.
    // Other version numbers keep the layout of version 0, so only the number itself is unusual.
    std::string mvhd = mvhdVersion == 1
                           ? box("mvhd", be(0x01000000, 4) + zeros(16) + be(timeScale, 4) + be(duration, 8) + zeros(80))
                           : box("mvhd", be(static_cast<uint64_t>(mvhdVersion) << 24, 4) + zeros(8) +
                                             be(timeScale, 4) + be(duration, 4) + zeros(80));
    // Width and height are 16.16 fixed point here, so 64 is written as 0x00400000. The duration
    // has 32 bits whatever the version of mvhd, so 2^33 + 7 appears in this box as 7.
    std::string tkhd = box("tkhd", be(3, 4) + zeros(8) + be(1, 4) + zeros(4) + be(duration, 4) + zeros(16) + matrix +
                                       be(static_cast<uint64_t>(width) << 16, 4) + be(static_cast<uint64_t>(height) << 16, 4));
    // 25 units at 10 a second make 2.5 seconds, matching the one sample of 25 units in stts below.
    // The movie header has its own time scale and duration, so changing those leaves the track's
    // alone.
    std::string mdhd = box("mdhd", be(static_cast<uint64_t>(mdhdVersion) << 24, 4) + zeros(8) + be(10, 4) +
                                       be(25, 4) + be(0x55c4, 2) + zeros(2) + (mdhdVersion == 1 ? zeros(12) : ""));
    std::string hdlr = box("hdlr", zeros(8) + handler + zeros(13));
    // Flag 1 on the "url " entry says that the media data is in this same file, so no address
    // follows.
    std::string dinf = box("dinf", box("dref", be(0, 4) + be(1, 4) + box("url ", be(1, 4))));
    // The first three fields take 24 bytes, which puts the width and height at the offsets patched
    // in the ffmpeg-made cases above. The decoder configuration and any extra boxes close the
    // entry.
    std::string entry = box(format, zeros(6) + be(1, 2) + zeros(16) + be(width, 2) + be(height, 2) +
                                         be(0x00480000, 4) + be(0x00480000, 4) + zeros(4) + be(1, 2) + zeros(32) +
                                         be(24, 2) + be(0xFFFF, 2) + avcC + inEntry);
    // The tables describe one sample of 25 units in one chunk. The size in stsz is the common size
    // of all samples, so no list of sizes follows the count.
    std::string stbl = box("stbl", box("stsd", zeros(4) + be(1, 4) + entry) +
                                       box("stts", zeros(4) + be(1, 4) + be(1, 4) + be(25, 4)) +
                                       box("stsc", zeros(4) + be(1, 4) + be(firstChunkOfLastRun, 4) + be(1, 4) + be(1, 4)) +
                                       box("stsz", zeros(4) + be(sample.size(), 4) + be(sampleCount, 4)) +
                                       box("stco", zeros(4) + be(1, 4) + be(chunkOffset, 4)) + inStbl);
    std::string minf = box("minf", box("vmhd", be(1, 4) + zeros(8)) + dinf + stbl);
    std::string trak = box("trak", tkhd + box("mdia", mdhd + hdlr + minf) + inTrak);
    std::string moov = mvhd;
    // With two tracks, both are the same bytes and point at the same sample; only their number
    // differs from the plain movie.
    for (int i = 0; i < tracks; ++i) moov += trak;
    return box("ftyp", brand + be(0x200, 4) + brand) + box("moov", moov + inMoov) + box("mdat", sample);
  }
};

TEST_F(Mp4HeadersTest, AHandMadeMovieIsReadAsLibavformatReadsIt) {
  Movie movie;
  std::string file = path("made.mp4");
  writeBytes(file, movie.bytes());
  auto answer = Mp4Headers::read(movie.bytes());
  ASSERT_EQ(answer.verdict, Verdict::video);
  EXPECT_EQ(answer.width, 64);
  EXPECT_EQ(answer.height, 48);
  EXPECT_EQ(answer.durationMicroseconds, 2501667);
  expectSameAsLibavformat(answer, file);

  movie.mvhdVersion = 1;
  // 8589934599 units at 90000 a second are 95443717766.67 microseconds, so 95443717767 is
  // expected. A reader that kept only 32 bits would see a duration of 7.
  movie.duration = (uint64_t{1} << 33) + 7;  // beyond 32 bits
  movie.timeScale = 90000;
  writeBytes(file, movie.bytes());
  answer = Mp4Headers::read(movie.bytes());
  ASSERT_EQ(answer.verdict, Verdict::video);
  EXPECT_EQ(answer.durationMicroseconds, 95443717767);
  expectSameAsLibavformat(answer, file);

  // The size is the decoder's: the parameter set's, or the sample entry's where the decoder takes
  // it for the container's cropping (smaller, within the same macroblocks).
  struct Size {
    uint16_t entryWidth, entryHeight;
    int64_t width, height;
  };
  // The coded picture is 4 by 3 macroblocks of 16. An entry of 60x40 rounds up to the same 4 by 3
  // and is taken; 48x48 gives 3 across and 64x30 gives 2 down, so both are refused, as are sizes
  // that are zero or larger than the picture.
  for (const Size& size : {Size{0, 0, 64, 48}, Size{0, 48, 64, 48}, Size{64, 64, 64, 48}, Size{60, 40, 60, 40},
                           Size{48, 48, 64, 48}, Size{64, 30, 64, 48}, Size{65, 48, 64, 48}}) {
    SCOPED_TRACE(std::to_string(size.entryWidth) + "x" + std::to_string(size.entryHeight));
    Movie sized;
    sized.width = size.entryWidth;
    sized.height = size.entryHeight;
    writeBytes(file, sized.bytes());
    answer = Mp4Headers::read(sized.bytes());
    ASSERT_EQ(answer.verdict, Verdict::video);
    EXPECT_EQ(answer.width, size.width);
    EXPECT_EQ(answer.height, size.height);
    expectSameAsLibavformat(answer, file);
  }
}

TEST_F(Mp4HeadersTest, WhatItDoesNotMirrorIsLeftToLibavformat) {
  struct Case {
    const char* name;
    std::function<void(Movie&)> change;
  };
  const Case cases[] = {
      {"two video tracks", [](Movie& m) { m.tracks = 2; }},
      {"a chunk map naming chunks that are not there", [](Movie& m) { m.firstChunkOfLastRun = 2; }},
      {"a movie header of version 2", [](Movie& m) { m.mvhdVersion = 2; }},
      {"a media header of version 2", [](Movie& m) { m.mdhdVersion = 2; }},
      {"no duration", [](Movie& m) { m.duration = 0; }},
      {"an unknown duration", [](Movie& m) { m.duration = 0xFFFFFFFF; }},
      {"no time scale", [](Movie& m) { m.timeScale = 0; }},
      {"MPEG-4 part 2, sized by its decoder", [](Movie& m) { m.format = "mp4v"; }},
      {"an unknown codec", [](Movie& m) { m.format = "abcd"; }},
      {"a timecode track", [](Movie& m) { m.handler = "tmcd"; }},
      {"no samples", [](Movie& m) { m.sampleCount = 0; }},
      {"the first sample past the end of the file", [](Movie& m) { m.chunkOffsetChange = 64; }},
      {"the first sample not where its picture begins", [](Movie& m) { m.chunkOffsetChange = -2; }},
      {"no key picture in the first sample",
       [](Movie& m) {
         // NAL units of four-byte lengths; the IDR slice (type 5) becomes a non-IDR one (type 1).
         for (size_t at = 0; at + 5 <= m.sample.size();) {
           // The loop condition leaves room for the four length bytes and the byte after them, so
           // the reads here stay inside the sample.
           size_t length = static_cast<uint8_t>(m.sample[at]) << 24 | static_cast<uint8_t>(m.sample[at + 1]) << 16 |
                           static_cast<uint8_t>(m.sample[at + 2]) << 8 | static_cast<uint8_t>(m.sample[at + 3]);
           // The low five bits of a NAL header are its type and the upper three are kept, so 0x65
           // becomes 0x61.
           if ((m.sample[at + 4] & 0x1F) == 5) m.sample[at + 4] = static_cast<char>((m.sample[at + 4] & 0xE0) | 1);
           // Steps over the length bytes and the unit they measure, on to the next length.
           at += 4 + length;
         }
       }},
      {"no decoder configuration", [](Movie& m) { m.avcC.clear(); }},
      {"a parameter set in the sample unlike the entry's",
       [](Movie& m) {
         std::string sps = "\x67\x42\x00\x0a\xf8\x41\xa2";  // another picture size
         m.sample = be(sps.size(), 4) + sps + m.sample;
       }},
      {"fragments announced", [](Movie& m) { m.inMoov = box("mvex", box("trex", zeros(24))); }},
      {"chapters", [](Movie& m) { m.inTrak = box("tref", box("chap", be(1, 4))); }},
      {"a track inside user data", [](Movie& m) { m.inMoov = box("udta", box("trak", "")); }},
      {"a video handler in the track's metadata",
       [](Movie& m) { m.inTrak = box("udta", box("meta", zeros(4) + box("hdlr", zeros(8) + "vide" + zeros(13)))); }},
      {"a cropping box in the sample entry", [](Movie& m) { m.inEntry = box("clap", zeros(32)); }},
      {"a second chunk map", [](Movie& m) { m.inStbl = box("stsc", zeros(4) + be(0, 4)); }},
      {"a table longer than its box", [](Movie& m) { m.inStbl = box("stss", zeros(4) + be(0xFFFFFFFF, 4)); }},
      {"a box larger than its parent", [](Movie& m) { m.inStbl = be(0x7FFFFFFF, 4) + "free"; }},
      {"a box smaller than its header", [](Movie& m) { m.inStbl = be(4, 4) + "free"; }},
      {"a 64-bit size smaller than its header", [](Movie& m) { m.inStbl = be(1, 4) + "free" + be(8, 8); }},
      {"nesting deeper than any movie", [](Movie& m) {
         // Each turn wraps the last result in one more box, which ends as 201 boxes inside one
         // another, every size correct. Only the depth is out of the ordinary.
         std::string nested = box("udta", "");
         for (int i = 0; i < 200; ++i) nested = box("udta", nested);
         m.inMoov = nested;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh movie that would be read as a video, so the one change is what
    // must turn the verdict to unknown.
    Movie movie;
    c.change(movie);
    EXPECT_EQ(Mp4Headers::read(movie.bytes()).verdict, Verdict::unknown);
  }

  // After the movie, what libavformat reads past as junk, and what it may take for boxes.
  Movie movie;
  // These follow a whole movie, and the answer must stay video.
  const std::string junk[] = {
      be(5, 4) + "junk",                    // a size below a header's: its reading stops
      be(0x7FFFFFFF, 4) + "\x01\x02zz",      // no box's type, a size past the end: skipped
      be(12, 4) + "\xF0\xF1zz" + "abcd" + be(3, 4) + "more",  // skipped, then a size below a header's
      zeros(3),  // fewer bytes than a header
  };
  for (const auto& tail : junk) {
    SCOPED_TRACE(tail.size());
    EXPECT_EQ(Mp4Headers::read(movie.bytes() + tail).verdict, Verdict::video);
    std::string file = path("junk.mp4");
    // The tail is written to disk as well, so that libavformat reads the same bytes and has to
    // come to the same size and duration.
    writeBytes(file, movie.bytes() + tail);
    expectSameAsLibavformat(Mp4Headers::read(movie.bytes() + tail), file);
  }
  // A fragment after the movie could add to its length, so a moof leaves the file undecided,
  // whether its size runs past the end or it follows a skipped box of 16 bytes. The last tail
  // claims 64 bytes through a 64-bit size, with only 16 there.
  for (const auto& tail : {be(0x7FFFFFFF, 4) + "moof", be(16, 4) + "\xF0\xF1zz" + zeros(8) + box("moof", ""),
                                 be(1, 4) + "\x01\x02zz" + be(64, 8)}) {
    EXPECT_EQ(Mp4Headers::read(movie.bytes() + tail).verdict, Verdict::unknown);
  }

  // Hostile files without any movie in them.
  std::string manyBoxes = box("ftyp", "isom" + be(0, 4));
  // A long run of valid, empty boxes, 800000 bytes in all, that never leads to a movie.
  for (int i = 0; i < 100000; ++i) manyBoxes += box("free", "");
  // A picture's brand is no video, whatever the boxes hold; libavformat's reading agrees.
  for (const char* brand : {"heic", "mif1", "msf1", "avif", "avis"}) {
    SCOPED_TRACE(brand);
    Movie picture;
    // Only the brand differs from the movie that is read as a video above, so the brand alone must
    // decide.
    picture.brand = brand;
    std::string file = path("picture.mp4");
    writeBytes(file, picture.bytes());
    auto answer = Mp4Headers::read(picture.bytes());
    EXPECT_EQ(answer.verdict, Verdict::notVideo);
    expectSameAsLibavformat(answer, file);
  }

  // Among these are a 64-bit size of all ones, which would wrap if added to a position, and a size
  // of 0, which means that the box runs to the end of the file.
  const std::string hostile[] = {
      "",
      box("ftyp", "isom" + be(0, 4)),
      be(0xFFFFFFFF, 4) + "ftypisom",
      be(1, 4) + "ftyp" + be(0xFFFFFFFFFFFFFFFF, 8) + "isom",
      box("ftyp", "isom" + be(0, 4)) + be(0, 4) + "moov" + box("mvhd", zeros(4)),
      manyBoxes,
  };
  for (const auto& bytes : hostile) EXPECT_EQ(Mp4Headers::read(bytes).verdict, Verdict::unknown);
}

// Cut anywhere, a movie is left to libavformat, unless all its index is there and the samples'
// box is not begun, where libavformat still reads the index and agrees.
TEST_F(Mp4HeadersTest, ACutFileIsLeftToLibavformatUnlessItsIndexIsWhole) {
  const std::string whole = readBytes(make("whole.mp4", "64x48", {"-c:v", "libx264", "-preset", "ultrafast",
                                                                  "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
  // The uncut file must be answered as a video first; otherwise a loop that found nothing but
  // unknown would prove nothing.
  ASSERT_EQ(Mp4Headers::read(whole).verdict, Verdict::video);
  int answered = 0;
  for (size_t size = 0; size < whole.size(); ++size) {
    // A view of the first bytes, so trying every length copies nothing. A file is written only for
    // the few cuts that get an answer.
    auto answer = Mp4Headers::read(std::string_view(whole).substr(0, size));
    if (answer.verdict == Verdict::unknown) continue;
    SCOPED_TRACE(size);
    // Counted so that the limit after the loop also catches a reader that answers for too many
    // cuts, even where its answers agree with libavformat.
    ++answered;
    const std::string cut = path("cut.mp4");
    writeBytes(cut, whole.substr(0, size));
    expectSameAsLibavformat(answer, cut);
  }
  // Only where fewer than 8 bytes of a box after the index are there (of ffmpeg's free box, or
  // of the samples' box): 8 sizes each.
  EXPECT_LE(answered, 16);
}

}  // namespace
}  // namespace nuvrel
