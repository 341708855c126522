// SPDX-License-Identifier: MIT
// Streams end to end: HLS streams made by ffmpeg, served on loopback, saved through the real
// host into the library as one MP4, which ffprobe reads as the source: same codecs, size and
// packets (copied, not re-encoded), duration and frame count within one frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "hardening/HardeningFixture.h"
#include "hardening/InProcessHost.h"
#include "platform/Platform.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Compares two Readings, one of a source stream and one of the asset saved from it, both taken by
// probe() so that they are measured alike. A test makes a stream in a folder, serves it from the
// fixture's server, saves its URL through the in-process host and passes the source's Reading to
// expectSavedAs(). That check wants exactly one asset in the album, so a test that saves twice
// calls reopenWithEmptyLibrary() in between. Tests that need streams joined skip themselves when
// canJoin() is false.
constexpr double kFrameRate = 25.0;

// What probe() learned of one input; a field keeps its empty or zero value when ffprobe gave
// nothing for it.
struct Reading {
  std::string videoCodec;
  std::string audioCodec;
  int width = 0;
  int height = 0;
  double duration = 0;  // of the video: from its first packet's time to its last packet's end
  // In bytes, in the order ffprobe lists the packets; expectSavedAs() pairs them by index.
  std::vector<int64_t> videoPacketSizes;
};

// ffprobe's reading of a file or a URL.
Reading probe(const std::string& input) {
  Reading reading;
  std::string text;
  const int status = TestVideos::run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json", input},
      &text);
  EXPECT_EQ(status, 0) << input;
  // Exceptions are turned off, so output that is no JSON gives a discarded value, and the Reading
  // returned below is empty instead of the test being thrown out of.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return reading;
  for (const auto& stream : json.value("streams", nlohmann::json::array())) {
    const std::string type = stream.value("codec_type", "");
    // The first stream of a kind wins: an empty codec name marks that none has been taken yet.
    if (type == "video" && reading.videoCodec.empty()) {
      reading.videoCodec = stream.value("codec_name", "");
      reading.width = stream.value("width", 0);
      reading.height = stream.value("height", 0);
    } else if (type == "audio" && reading.audioCodec.empty()) {
      reading.audioCodec = stream.value("codec_name", "");
    }
  }
  std::string packets;
  // A second run, for the packets of the first video stream only. Its lines are bare numbers:
  // "1.480000,0.040000,312" is a packet of 312 bytes shown from 1.48 s to 1.52 s.
  TestVideos::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "packet=pts_time,duration_time,size", "-of", "csv=p=0", input},
                  &packets);
  std::istringstream lines(packets);
  // Both start outside any real time, so the first packet replaces them. Minimum and maximum are
  // tracked because packets are listed in decoding order, which need not be the order of their
  // times.
  double first = 1e18;
  double last = -1e18;
  for (std::string line; std::getline(lines, line);) {
    double pts = 0;
    double duration = 0;
    long long size = 0;
    // A line without all three numbers, such as an empty one or one with "N/A", counts neither as
    // a packet nor towards the duration.
    if (std::sscanf(line.c_str(), "%lf,%lf,%lld", &pts, &duration, &size) != 3) continue;
    first = std::min(first, pts);
    last = std::max(last, pts + duration);
    reading.videoPacketSizes.push_back(size);
  }
  // Without packets the difference would be a huge negative number, so the duration stays 0. As a
  // difference it ignores where the times begin: 1.4 to 4.4 reads as 3 seconds, just like 0 to 3.
  if (!reading.videoPacketSizes.empty()) reading.duration = last - first;
  return reading;
}

// The host is a member of this class and not of a base, so it is destroyed before the fixture's
// own members are.
class StreamSaveTest : public HardeningFixture, public ::testing::Test {
 protected:
  // A skip here returns before the host is opened and keeps the test body from running.
  void SetUp() override {
    if (!TestVideos::ffmpegHas("libx264") || !TestVideos::ffmpegHas("hls", true)) {
      GTEST_SKIP() << "this machine's ffmpeg cannot make HLS streams";
    }
    openHost();
  }

  // Whether the host platform joins streams; without, only what fails before the join is seen.
  static bool canJoin() { return Platform::current() && Platform::current()->streamRemuxer != nullptr; }
  static constexpr const char* kCannotJoin =
      "the host platform has no stream remuxer installed: streams cannot be saved here yet";

  void TearDown() override { closeHost(); }

  void openHost() {
    host_ = std::make_unique<InProcessHost>(dataDir(), libraryDir());
  }
  void closeHost() {
    // TearDown also runs after SetUp has skipped, and then there is no host to finish.
    if (host_) host_->finish();
    host_.reset();
  }
  // A fresh library and host, for the next case of a test.
  void reopenWithEmptyLibrary() {
    // The old host goes first, so that it is not using the library while the folder is removed.
    // The data folder is kept.
    closeHost();
    fs::remove_all(libraryDir());
    openHost();
  }

  // Runs ffmpeg on a three-second test pattern with sound (keyframes every second), writing the
  // HLS output into `folder`; `arguments` come after the inputs.
  static void makeStream(const fs::path& folder, const std::vector<std::string>& arguments) {
    fs::create_directories(folder);
    // Both generated inputs are endless. Standing after them, "-t 3" limits the output: 3 seconds
    // at 25 frames a second are 75 frames.
    std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=44100", "-t", "3"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // ASSERT_ macros return from the function they stand in, so this helper has to stay void.
    ASSERT_EQ(TestVideos::run(command), 0) << "ffmpeg could not make the stream in " << folder;
  }

  // Keyframes fall on exactly every 25th frame, one second apart, because both the largest and the
  // smallest distance are 25 and scene cuts add none. The HLS muxer cuts segments at keyframes, so
  // "-hls_time 1" can be met exactly.
  static std::vector<std::string> h264(const std::string& size = "160x120") {
    return {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
            "-s", size, "-c:a", "aac", "-b:a", "64k"};
  }

  // Serves every file below `folder` under `prefix`.
  void serveFolder(const std::string& prefix, const fs::path& folder) {
    // Subfolders are included and their names kept: with the prefix "/m/", the file
    // out_0/index.m3u8 is served at /m/out_0/index.m3u8. The prefix must therefore end in a slash.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = fs::relative(entry.path(), folder).string();
      const bool playlist = entry.path().extension() == ".m3u8";
      server.serveFile(prefix + relative, entry.path(),
                       playlist ? "application/vnd.apple.mpegurl" : "application/octet-stream");
    }
  }

  // Saves `url` as `filename` into "Streams" and waits for its end: the event's data.
  JSON save(const std::string& url, const std::string& filename, JSON extra = JSON::object()) {
    // A new id for each save, so that waitForAnswer() cannot take an earlier save's answer for
    // this one.
    const std::string callId = "s" + std::to_string(++started);
    JSON options = {{"url", url}, {"album", "Streams"}, {"filename", filename}};
    // Adds the caller's options, such as maxHeight, and replaces those of the same name.
    options.update(extra);
    host_->send(callMessage(callId, "saveVideo", options));
    JSON answer = host_->waitForAnswer(callId);
    // A rejected call gives no id whose end could be awaited, so the answer itself is returned for
    // the caller to print.
    if (answer["type"] != "resolve") return answer;
    const int64_t id = answer["data"].value("id", int64_t{0});
    return host_->waitFor(
        [&](const JSON& message) {
          // The event name is tested first, so "data" is read only from completions. The fallback
          // -1 differs from the 0 used for an answer without an id, so two missing ids do not
          // match.
          return message.value("event", "") == "downloadComplete" && message["data"].value("id", int64_t{-1}) == id;
        },
        "the end of " + url)["data"];
  }

  // The one saved MP4 reads as `source`.
  void expectSavedAs(const Reading& source, bool withAudio) {
    auto assets = assetsInAlbum("Streams");
    // Fatal, because the first element is read next.
    ASSERT_EQ(assets.size(), 1u);
    const Reading saved = probe(assets[0].path);
    EXPECT_EQ(saved.videoCodec, source.videoCodec);
    EXPECT_EQ(saved.width, source.width);
    EXPECT_EQ(saved.height, source.height);
    if (withAudio) {
      EXPECT_EQ(saved.audioCodec, source.audioCodec);
    }
    // One frame at 25 a second is 0.04 s, and a millisecond is added for rounded times: 3.04
    // against 3.00 passes, 3.05 does not.
    EXPECT_LE(std::fabs(saved.duration - source.duration), 1.0 / kFrameRate + 1e-3)
        << saved.duration << " against " << source.duration;
    // Copied packet by packet, not encoded again: as many frames, each of its size but for the
    // container's framing (start codes or lengths, parameter sets in band or in the header).
    const auto& a = saved.videoPacketSizes;
    const auto& b = source.videoPacketSizes;
    EXPECT_LE(std::abs(static_cast<long>(a.size()) - static_cast<long>(b.size())), 1);
    // With no source packets the comparison below would hold without having compared anything.
    ASSERT_FALSE(b.empty());
    size_t framedAlike = 0;
    // Sizes up to 64 bytes apart count as the same packet: 1000 against 1040 does, 1000 against
    // 1100 does not.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) framedAlike += std::llabs(a[i] - b[i]) <= 64 ? 1 : 0;
    // One packet may differ or be lacking, so of 75 source packets 74 must match. Pairs go by
    // index, which makes this an allowance for one missing at the end, not at the start.
    EXPECT_GE(framedAlike + 1, b.size()) << "the video was not copied packet by packet";
    // Nothing of the stream is left in the app's folders.
    EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
  }

  // Null between closeHost() and the next openHost().
  std::unique_ptr<InProcessHost> host_;
};

// The encoding is the same in all cases and only the packaging differs: a file per segment for
// "ts" and "fmp4", one file addressed by byte ranges for "ranges".
TEST_F(StreamSaveTest, MediaPlaylistsOfTSAndFMP4SegmentsAndByteRangesSaveAsTheSource) {
  if (!canJoin()) GTEST_SKIP() << kCannotJoin;
  struct Case {
    const char* name;
    std::vector<std::string> hls;
  };
  const std::vector<Case> cases = {
      {"ts", {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod"}},
      {"fmp4", {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4"}},
      {"ranges", {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_flags", "single_file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root.path() / "streams" / c.name;
    auto arguments = h264();
    arguments.insert(arguments.end(), c.hls.begin(), c.hls.end());
    // ffmpeg applies options to the output named after them, so the path has to come last.
    arguments.push_back((folder / "index.m3u8").string());
    makeStream(folder, arguments);
    const std::string prefix = std::string("/") + c.name + "/";
    serveFolder(prefix, folder);
    const std::string url = server.url(prefix + "index.m3u8");

    const JSON end = save(url, std::string(c.name) + ".mp4");
    EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end.dump();
    expectSavedAs(probe(url), true);
    reopenWithEmptyLibrary();  // the next case's album holds its own asset only
  }
}

TEST_F(StreamSaveTest, AMasterPlaylistGivesItsHighestVariantUnderMaxHeightWithTheSeparateAudio) {
  if (!canJoin()) GTEST_SKIP() << kCannotJoin;
  const fs::path folder = root.path() / "master";
  // The test pattern is mapped twice and encoded in two sizes, while the sound is mapped once. The
  // shared "agroup" ties that one audio stream to both variants, so neither video playlist carries
  // sound of its own.
  makeStream(folder, {"-map", "0:v", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                      "25", "-sc_threshold", "0", "-s:v:0", "320x240", "-b:v:0", "600k", "-s:v:1", "160x120",
                      "-b:v:1", "200k", "-c:a", "aac", "-b:a", "64k", "-f", "hls", "-hls_time", "1",
                      "-hls_playlist_type", "vod", "-master_pl_name", "master.m3u8", "-var_stream_map",
                      "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud,default:yes",
                      (folder / "out_%v" / "index.m3u8").string()});
  serveFolder("/m/", folder);
  // ffmpeg numbers the streams of the map: out_0 the large variant, out_1 the small, out_2 the audio.
  const Reading large = probe(server.url("/m/out_0/index.m3u8"));
  const Reading small = probe(server.url("/m/out_1/index.m3u8"));
  const Reading audio = probe(server.url("/m/out_2/index.m3u8"));
  // The two heights confirm the numbering of the output folders before the checks below rely on
  // it.
  ASSERT_EQ(large.height, 240);
  ASSERT_EQ(small.height, 120);

  // Counted after the probes, which fetch these playlists too, so that a later difference comes
  // from the save alone.
  const int smallBefore = server.requestCount("/m/out_1/index.m3u8");
  const int audioBefore = server.requestCount("/m/out_2/index.m3u8");
  JSON end = save(server.url("/m/master.m3u8"), "large.mp4");
  EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end.dump();
  // The variant's playlist has video only, so the expected audio codec is taken from the audio
  // playlist's reading.
  Reading expected = large;
  expected.audioCodec = audio.audioCodec;
  expectSavedAs(expected, true);
  EXPECT_EQ(server.requestCount("/m/out_1/index.m3u8"), smallBefore);  // the other variant is not fetched
  EXPECT_EQ(server.requestCount("/m/out_2/index.m3u8"), audioBefore + 1);

  reopenWithEmptyLibrary();
  // The limit of 200 lies between the two heights: 240 is over it, which leaves the variant of
  // 120.
  end = save(server.url("/m/master.m3u8"), "small.mp4", {{"maxHeight", 200}});
  EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end.dump();
  expected = small;
  expected.audioCodec = audio.audioCodec;
  expectSavedAs(expected, true);
}

TEST_F(StreamSaveTest, AnAES128StreamIsDecryptedWithItsKeyFetchedOnce) {
  if (!canJoin()) GTEST_SKIP() << kCannotJoin;
  const fs::path folder = root.path() / "aes";
  // Made here because the key files are written before makeStream() would create the folder.
  fs::create_directories(folder);
  // Sixteen characters, the 128 bits that AES-128 takes as its key.
  const std::string key = "0123456789abcdef";
  HardeningFixture::writeFile(folder / "stream.key", key);
  // Key URI, key file, and no IV line: each segment's IV is its sequence number.
  HardeningFixture::writeFile(folder / "key.info", server.url("/aes/stream.key") + "\n" + (folder / "stream.key").string() + "\n");
  auto arguments = h264();
  for (const char* a : {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_key_info_file"}) {
    arguments.push_back(a);
  }
  arguments.push_back((folder / "key.info").string());
  arguments.push_back((folder / "index.m3u8").string());
  makeStream(folder, arguments);
  // The folder also holds stream.key, so this serves the key at the address that key.info gave to
  // the playlist.
  serveFolder("/aes/", folder);
  const std::string url = server.url("/aes/index.m3u8");
  const Reading source = probe(url);
  // ffprobe had to fetch the key as well to read the source, so the count is taken after it.
  const int keyFetchesBefore = server.requestCount("/aes/stream.key");
  const JSON end = save(url, "secret.mp4");
  EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end.dump();
  // One fetch serves the whole stream, although it has several segments under that key.
  EXPECT_EQ(server.requestCount("/aes/stream.key"), keyFetchesBefore + 1);
  expectSavedAs(source, true);
}

TEST_F(StreamSaveTest, AStreamStoppedAfterSomeSegmentsIsRecoveredFromThereAndFinished) {
  if (!canJoin()) GTEST_SKIP() << kCannotJoin;
  const fs::path folder = root.path() / "kept";
  // h264() already sets "-g" and "-keyint_min" to 25; the values appended below win because ffmpeg
  // uses the last one given. Twelve frames at 25 a second last 0.48 s, so 75 frames make seven
  // segments.
  auto arguments = h264();
  // Half-second segments: a keyframe every twelve frames.
  for (const char* a : {"-g", "12", "-keyint_min", "12", "-f", "hls", "-hls_time", "0.48", "-hls_playlist_type", "vod",
                        "-hls_segment_filename"}) {
    arguments.push_back(a);
  }
  arguments.push_back((folder / "seg%d.ts").string());
  arguments.push_back((folder / "index.m3u8").string());
  makeStream(folder, arguments);
  std::vector<std::string> segments;
  // Counts up to the first number without a file, which lists the segments in playing order.
  for (int i = 0; fs::exists(folder / ("seg" + std::to_string(i) + ".ts")); ++i) {
    segments.push_back("seg" + std::to_string(i) + ".ts");
  }
  // Two segments are served whole, so at least three remain to be held back.
  ASSERT_GE(segments.size(), 5u);
  // The first two segments come whole; the others stall after their first bytes.
  server.serveFile("/kept/index.m3u8", folder / "index.m3u8", "application/vnd.apple.mpegurl");
  std::vector<std::function<void()>> releases;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i < 2) {
      server.serveFile("/kept/" + segments[i], folder / segments[i], "video/mp2t");
    } else {
      releases.push_back(serveHeld("/kept/" + segments[i], folder / segments[i]));
    }
  }
  const std::string url = server.url("/kept/index.m3u8");
  // Read from disk and not from the server, where the held segments would stall ffprobe. It also
  // keeps the request counts at the end free of the probe's own fetches.
  const Reading source = probe((folder / "index.m3u8").string());

  // A host process saves the stream and is killed once two segments are stored.
  int64_t id = 0;
  {
    // A process of its own, since host_ lives in the test's process and could not be killed alone.
    auto first = startHost();
    first->send(callMessage("s1", "saveVideo", {{"url", url}, {"album", "Streams"}, {"filename", "kept.mp4"}}));
    const JSON answer = first->waitForAnswer("s1");
    ASSERT_EQ(answer["type"], "resolve") << answer.dump();
    id = answer["data"]["id"];
    const fs::path streamFolder = documentsDir() / ".streams" / std::to_string(id);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto stored = [&] {
      size_t count = 0;
      std::error_code error;
      // Files without an extension are counted as stored segments. The error code covers the time
      // before the folder exists: the loop then sees no entries and the count is 0.
      for (const auto& entry : fs::directory_iterator(streamFolder, error)) count += entry.path().extension().empty() ? 1 : 0;
      return count;
    };
    while (stored() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly two, because no other segment can be completed while its response is held.
    ASSERT_EQ(stored(), 2u);
    // SIGKILL cannot be caught, so the process gets no chance to tidy up or to record its end.
    first->process().signal(SIGKILL);
    first->process().wait();
  }
  // Let go only once the first host is dead, so that it cannot store a third segment; the recovery
  // then receives the rest in full.
  for (const auto& release : releases) release();

  host_->send(callMessage("r1", "recoverDownloads"));
  const JSON taken = host_->waitForAnswer("r1");
  // The answer is keyed by download id, written as a string. The stream must come back under the
  // id it had in the killed process, since the wait below looks for that id.
  ASSERT_TRUE(taken["data"].contains(std::to_string(id))) << taken.dump();
  const JSON end = host_->waitFor(
      [&](const JSON& message) {
        return message.value("event", "") == "downloadComplete" && message["data"].value("id", int64_t{-1}) == id;
      },
      "the end of the recovered stream")["data"];
  EXPECT_EQ(end.value("status", ""), "STATUS_SUCCESSFUL") << end.dump();
  expectSavedAs(source, true);
  // The stored segments were not fetched again.
  EXPECT_EQ(server.requestCount("/kept/" + segments[0]), 1);
  EXPECT_EQ(server.requestCount("/kept/" + segments[1]), 1);
  EXPECT_EQ(server.requestCount("/kept/index.m3u8"), 2);  // the first host's, and the recovery's
}

// Runs without a stream remuxer too: four of the five cases fail before a join is needed, and the
// expected reason of the fifth depends on canJoin().
TEST_F(StreamSaveTest, WhatCannotBeSavedFailsWithItsReasonAndLeavesNothing) {
  // Has no EXT-X-ENDLIST line, which is what makes a playlist a live one; the next three playlists
  // have it, so they are not refused for that.
  server.serveBytes("/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n",
                    "application/vnd.apple.mpegurl");
  server.serveBytes("/drm.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n");
  // The segment is a file on the host's own disk, which a playlist from the network must not get
  // saved as video.
  server.serveBytes("/local.m3u8", "#EXTM3U\n#EXTINF:2,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n");
  server.serveBytes("/missing.m3u8", "#EXTM3U\n#EXTINF:2,\ngone.ts\n#EXT-X-ENDLIST\n");
  // Five MiB of "#" form one long comment line, so only the size of this playlist is at fault.
  server.serveBytes("/big.m3u8", "#EXTM3U\n" + std::string(5 * 1024 * 1024, '#'));
  struct Case {
    const char* path;
    const char* reasonPart;
  };
  for (const auto& c : std::vector<Case>{{"/live.m3u8", "Live streams cannot be saved"},
                                         {"/drm.m3u8", "Encrypted streams (SAMPLE-AES) cannot be saved."},
                                         {"/local.m3u8", "no download URL"},
                                         // The join's absence is found before any segment is fetched.
                                         {"/missing.m3u8", canJoin() ? "404" : "no stream remuxer is installed"},
                                         {"/big.m3u8", "larger than"}}) {
    SCOPED_TRACE(c.path);
    // All cases can share one file name, as none of them may leave a file behind.
    const JSON end = save(server.url(c.path), "x.mp4");
    EXPECT_EQ(end.value("status", ""), "STATUS_FAILED") << end.dump();
    EXPECT_NE(end.value("reason", "").find(c.reasonPart), std::string::npos) << end.dump();
  }
  // Checked once after the loop, so a leftover of any of the cases shows here.
  EXPECT_TRUE(assetsInAlbum("Streams").empty());
  EXPECT_EQ(filesBelow(documentsDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvrel
