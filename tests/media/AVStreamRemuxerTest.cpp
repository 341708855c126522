// SPDX-License-Identifier: MIT
#include "platform/media/AVStreamRemuxer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// A source video (H.264, and AAC sound unless `silent`) of `seconds` at 25 frames a second, with
// B-frames unless `bFrames` is false.
std::string makeSource(const fs::path& path, double seconds, bool silent = false, bool bFrames = true) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=size=160x120:rate=25"};
  if (!silent) command.insert(command.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
  command.insert(command.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                 "25", "-bf", bFrames ? "2" : "0", "-pix_fmt", "yuv420p"});
  if (!silent) command.insert(command.end(), {"-c:a", "aac"});
  command.push_back(path.string());
  EXPECT_EQ(TestVideos::run(command), 0) << path;
  return path.string();
}

// The rendition `ffmpeg -f hls` makes of `source`'s streams (`streams` is "-vn", "-an" or empty),
// copied, in `folder`: TS segments, or fMP4 with its initialization section.
StreamRendition makeRendition(const std::string& source, const fs::path& folder, bool fmp4,
                              const std::string& streams = "") {
  fs::create_directories(folder);
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-c", "copy"};
  if (!streams.empty()) command.push_back(streams);
  command.insert(command.end(), {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"});
  if (fmp4) {
    command.insert(command.end(), {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                   "-hls_segment_filename", (folder / "s%03d.m4s").string()});
  } else {
    command.insert(command.end(), {"-hls_segment_filename", (folder / "s%03d.ts").string()});
  }
  command.push_back((folder / "index.m3u8").string());
  EXPECT_EQ(TestVideos::run(command), 0) << folder;

  StreamRendition rendition;
  std::ifstream playlist(folder / "index.m3u8");
  for (std::string line; std::getline(playlist, line);) {
    if (line.starts_with("#EXT-X-MAP:URI=\"")) {
      rendition.initSection = (folder / line.substr(16, line.find('"', 16) - 16)).string();
    } else if (!line.empty() && line[0] != '#') {
      rendition.segments.push_back((folder / line).string());
    }
  }
  EXPECT_GE(rendition.segments.size(), 2u) << folder;
  return rendition;
}

struct StreamReading {
  std::string codec;
  long packets = 0;
};

// ffprobe's reading of a file: its duration and each stream's codec and packet count, in order.
struct Reading {
  double duration = 0;
  std::vector<StreamReading> streams;
};

Reading ffprobe(const std::string& path) {
  std::string output;
  EXPECT_EQ(TestVideos::run({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                             "stream=codec_name,nb_read_packets:format=duration", "-of", "compact=p=0:nk=1", path},
                            &output),
            0)
      << path;
  Reading reading;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto bar = line.find('|');
    if (bar == std::string::npos) {
      reading.duration = std::atof(line.c_str());
    } else {
      reading.streams.push_back({line.substr(0, bar), std::atol(line.c_str() + bar + 1)});
    }
  }
  return reading;
}

// The MD5 of the decoded pictures: the same for a copy, different for a re-encoding.
std::string decodedVideoDigest(const std::string& path) {
  std::string output;
  EXPECT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:v", "-f", "md5", "-"},
                            &output),
            0);
  return output;
}

// Whether `path` is an MP4 whose index (moov) comes before its media data (mdat).
bool indexAtTheFront(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  auto moov = head.find("moov"), mdat = head.find("mdat");
  return moov != std::string::npos && (mdat == std::string::npos || moov < mdat);
}

constexpr double kFrame = 1.0 / 25;

class AVStreamRemuxerTest : public ::testing::Test {
 protected:
  TemporaryDirectory temp_{"nuvrel-remux"};
  fs::path output_ = temp_.path() / "out.mp4";
  AVStreamRemuxer remuxer_;
};

TEST_F(AVStreamRemuxerTest, CopiesTransportStreamAndFragmentedRenditionsIntoOneMp4) {
  std::string muxed = makeSource(temp_.path() / "muxed.mp4", 3.2);
  // Renditions made apart share their timeline as a packager's do when the video has no B-frames
  // (which would delay its start by their reordering).
  std::string aligned = makeSource(temp_.path() / "aligned.mp4", 3.2, /*silent=*/false, /*bFrames=*/false);
  struct Case {
    const char* name;
    bool fmp4;
    bool separateAudio;
  };
  for (const Case& c : {Case{"ts", false, false}, Case{"fmp4", true, false}, Case{"ts+audio", false, true},
                        Case{"fmp4+audio", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::path folder = temp_.path() / c.name;
    const std::string& source = c.separateAudio ? aligned : muxed;
    std::optional<StreamRendition> audio;
    StreamRendition video = makeRendition(source, folder / "video", c.fmp4, c.separateAudio ? "-an" : "");
    if (c.separateAudio) audio = makeRendition(source, folder / "audio", c.fmp4, "-vn");

    ErrorRef error = remuxer_.remux(video, audio, output_.string());
    ASSERT_EQ(error, nullptr) << error->localizedDescription;

    Reading reference = ffprobe(source), out = ffprobe(output_.string());
    ASSERT_EQ(out.streams.size(), 2u);
    EXPECT_EQ(out.streams[0].codec, "h264");
    EXPECT_EQ(out.streams[1].codec, "aac");
    EXPECT_EQ(out.streams[0].packets, reference.streams[0].packets);
    EXPECT_NEAR(out.streams[1].packets, reference.streams[1].packets, 1);
    EXPECT_NEAR(out.duration, reference.duration, kFrame);
    EXPECT_EQ(decodedVideoDigest(output_.string()), decodedVideoDigest(source));
    EXPECT_TRUE(indexAtTheFront(output_.string()));
    // No temporary file is left beside it.
    for (const auto& name : temp_.entries()) EXPECT_EQ(name.find("remux"), std::string::npos) << name;
  }
}

TEST_F(AVStreamRemuxerTest, SegmentsWhoseTimestampsStartOverPlayOnWithoutAGap) {
  // Two streams' segments one after the other: the second's timestamps go back to its start.
  std::string first = makeSource(temp_.path() / "first.mp4", 2.0, true);
  std::string second = makeSource(temp_.path() / "second.mp4", 2.0, true);
  StreamRendition video = makeRendition(first, temp_.path() / "a", false);
  StreamRendition later = makeRendition(second, temp_.path() / "b", false);
  video.segments.insert(video.segments.end(), later.segments.begin(), later.segments.end());

  ErrorRef error = remuxer_.remux(video, std::nullopt, output_.string());
  ASSERT_EQ(error, nullptr) << error->localizedDescription;
  Reading out = ffprobe(output_.string());
  ASSERT_EQ(out.streams.size(), 1u);
  EXPECT_EQ(out.streams[0].packets, ffprobe(first).streams[0].packets + ffprobe(second).streams[0].packets);
  EXPECT_NEAR(out.duration, 4.0, kFrame);
}

TEST_F(AVStreamRemuxerTest, InputThatCannotBeCopiedFailsAndLeavesNoFile) {
  std::string muxed = makeSource(temp_.path() / "muxed.mp4", 2.0);
  StreamRendition good = makeRendition(muxed, temp_.path() / "good", false);
  StreamRendition audioOnly = makeRendition(muxed, temp_.path() / "sound", false, "-vn");
  StreamRendition fragmented = makeRendition(muxed, temp_.path() / "frag", true);
  fs::path garbage = temp_.path() / "garbage.ts";
  {
    std::ofstream out(garbage, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out.put(static_cast<char>((i * 7919) % 251));
  }
  // A fragmented rendition's fragments without their initialization section.
  StreamRendition noInit = fragmented;
  noInit.initSection.clear();
  // Its initialization section cut in the middle.
  fs::path cutInit = temp_.path() / "cut-init.mp4";
  fs::copy_file(fragmented.initSection, cutInit);
  fs::resize_file(cutInit, fs::file_size(cutInit) / 2);
  StreamRendition cut = fragmented;
  cut.initSection = cutInit.string();

  struct Case {
    const char* name;
    StreamRendition video;
    std::optional<StreamRendition> audio;
  };
  std::vector<Case> cases = {
      {"no segments", StreamRendition{}, std::nullopt},
      {"a missing segment", StreamRendition{"", {good.segments[0], (temp_.path() / "gone.ts").string()}}, std::nullopt},
      {"garbage", StreamRendition{"", {garbage.string(), garbage.string()}}, std::nullopt},
      {"sound only", audioOnly, std::nullopt},
      {"fragments without their init section", noInit, std::nullopt},
      {"a cut init section", cut, std::nullopt},
      {"garbage audio", good, StreamRendition{"", {garbage.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file already at the output's name does not survive a failure either.
    std::ofstream(output_) << "old";
    ErrorRef error = remuxer_.remux(c.video, c.audio, output_.string());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kMediaErrorDomain);
    EXPECT_TRUE(error->localizedDescription.starts_with("The ")) << error->localizedDescription;
    EXPECT_FALSE(fs::exists(output_));
    for (const auto& name : temp_.entries()) EXPECT_EQ(name.find("remux"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace nuvrel
