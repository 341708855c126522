// SPDX-License-Identifier: MIT
#include "platform/media/VideoProbe.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "LibraryTest.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

using VideoProbeTest = LibraryTest;

uint32_t be32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

void putBe(std::string& bytes, size_t at, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (size - 1 - i)));
}

// Where the payload of the first box of `type` begins in a movie made by ffmpeg (whose boxes'
// names occur nowhere else in these small files but where looked for).
size_t payloadOf(const std::string& bytes, const char* type) {
  size_t at = bytes.find(type);
  EXPECT_NE(at, std::string::npos) << type;
  return at == std::string::npos ? 0 : at + 4;
}

// A copy of `from` at `to` with `change` made to its bytes.
std::string patched(const std::string& from, const std::filesystem::path& to,
                    const std::function<void(std::string&)>& change) {
  std::string bytes = readFile(from);
  change(bytes);
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  return to.string();
}

// The H.264 sample entry's height field (the entry follows stsd's version, count and its size).
void setSampleEntryHeight(std::string& bytes, uint16_t height) {
  size_t entry = payloadOf(bytes, "stsd") + 8 + 4;
  ASSERT_EQ(bytes.substr(entry, 4), "avc1");
  putBe(bytes, entry + 4 + 26, height, 2);
}

// What ffprobe gives as the width and height of the file's first video stream.
std::pair<int64_t, int64_t> ffprobeSize(const std::string& path) {
  std::string output;
  EXPECT_EQ(TestVideos::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream=width,height", "-of", "csv=p=0", path},
                            &output),
            0);
  long long width = 0, height = 0;
  EXPECT_EQ(std::sscanf(output.c_str(), "%lld,%lld", &width, &height), 2) << output;
  return {width, height};
}

TEST_F(VideoProbeTest, ReadsShapeAndDurationOfVideoContainers) {
  struct Case {
    int width;
    int height;
    double seconds;
    const char* extension;
  };
  const Case cases[] = {
      {160, 120, 2.0, "mp4"}, {320, 240, 1.5, "mov"}, {64, 48, 1.0, "mkv"},
      {96, 64, 1.0, "webm"},  {128, 96, 1.0, "ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::string path = TestVideos::video(c.width, c.height, c.seconds, c.extension);
    auto info = VideoProbe::probe(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    // A container's duration need not match the requested length exactly, so the 1.5 second clip
    // passes anywhere from 1.25 to 1.75.
    EXPECT_NEAR(info->duration, c.seconds, 0.25);
    EXPECT_EQ(info->byteSize, static_cast<int64_t>(std::filesystem::file_size(path)));
  }
}

// H.264 is coded in whole macroblocks: 1080 lines are coded as 1088 and cropped back by the
// stream. A sample entry may give the coded size; the size recorded is the pictures' as a player
// decodes them, ffprobe's, whichever of the probe's readers answers.
TEST_F(VideoProbeTest, RecordsThePictureSizeAPlayerShowsNotTheCodedOne) {
  const auto folder = temp_.path() / "sizes";
  std::filesystem::create_directories(folder);
  const std::string hd = (folder / "hd.mp4").string();
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=1920x1080:rate=10", "-t", "0.3", "-c:v", "libx264", "-preset", "ultrafast",
                             "-pix_fmt", "yuv420p", "-movflags", "+faststart", hd}),
            0);
  struct Case {
    const char* name;
    uint16_t sampleEntryHeight;
    int64_t shownHeight;
  };
  const Case cases[] = {
      {"the sample entry gives the coded size", 1088, 1080},
      {"the sample entry gives the shown size", 1080, 1080},
      // Within the same macroblocks, the decoder takes a smaller size as the container's cropping.
      {"the sample entry crops further", 1078, 1078},
  };
  auto library = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = patched(hd, folder / ("entry-" + std::to_string(c.sampleEntryHeight) + ".mp4"),
                               [&](std::string& bytes) { setSampleEntryHeight(bytes, c.sampleEntryHeight); });
    const std::pair<int64_t, int64_t> shown{1920, c.shownHeight};
    EXPECT_EQ(ffprobeSize(file), shown);
    for (const auto& info : {VideoProbe::probe(file), VideoProbe::probeWithMediaLibraries(file)}) {
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->width, 1920);
      EXPECT_EQ(info->height, c.shownHeight);
    }
    std::string id = saveAsset(*library, file);
    ASSERT_FALSE(id.empty());
    for (const auto& a : assets(*library)) {
      if (a.localIdentifier == id) {
        EXPECT_EQ(std::pair(a.width, a.height), shown);
      }
    }
  }
}

TEST_F(VideoProbeTest, AnAnswerProbedAheadIsTheSameAndGoesStaleWhenTheFileChanges) {
  const auto folder = temp_.path() / "ahead";
  std::filesystem::create_directories(folder);
  const auto first = folder / "first.mp4";
  // Copying converts nothing: the bytes stay Matroska under an mp4 name, so the probe has to work
  // from the content.
  std::filesystem::copy_file(TestVideos::video(96, 64, 1.0, "mkv"), first);
  auto direct = VideoProbe::probe(first.string());
  ASSERT_TRUE(direct.has_value());

  // Renamed after the probe ahead, as a body is on its way to the documents.
  VideoProbe::probeAhead(first.string());
  const auto moved = folder / "moved.mp4";
  // A rename inside one folder keeps the inode, size and modification time and changes only the
  // path.
  std::filesystem::rename(first, moved);
  auto ahead = VideoProbe::probe(moved.string());
  ASSERT_TRUE(ahead.has_value());
  EXPECT_EQ(ahead->width, direct->width);
  EXPECT_EQ(ahead->height, direct->height);
  // Exact equality, without the tolerance used above, because both answers come from the same
  // bytes.
  EXPECT_EQ(ahead->duration, direct->duration);
  EXPECT_EQ(ahead->byteSize, direct->byteSize);

  // Rewritten after the probe ahead: the kept answer is not this file's.
  VideoProbe::probeAhead(moved.string());
  { std::ofstream(moved, std::ios::trunc) << "no longer a video"; }
  // The stream above is a temporary that closes at the end of its statement, so the new text is on
  // file before this probe. Path and inode are as before; the size and times are what differ.
  EXPECT_FALSE(VideoProbe::probe(moved.string()).has_value());
}

// A file that is not a video gets no creation request, and its block still succeeds.
TEST_F(VideoProbeTest, NoRequestForWhatIsNotAVideo) {
  auto folder = temp_.path() / "files";
  std::filesystem::create_directories(folder / "a directory.mp4");
  std::string fifo = (folder / "pipe.mp4").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string png = (folder / "picture.png").string();
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=64x48", "-frames:v", "1", png}),
            0);
  // Cover art is a picture stream, not a video.
  std::string withCover = (folder / "song.m4a").string();
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", TestVideos::audioOnlyFile(), "-i",
                             png, "-map", "0", "-map", "1", "-c", "copy", "-disposition:v", "attached_pic",
                             withCover}),
            0);
  // Matroska keeps a cover as an ordinary track of one picture beside the sound.
  std::string jpeg = (folder / "cover.jpg").string();
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=size=64x48", "-frames:v", "1", jpeg}),
            0);
  std::string withMatroskaCover = (folder / "song.mkv").string();
  ASSERT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", TestVideos::audioOnlyFile(), "-i",
                             jpeg, "-map", "0", "-map", "1", "-c", "copy", "-disposition:v", "attached_pic",
                             withMatroskaCover}),
            0);
  std::string empty = (folder / "empty.mp4").string();
  std::ofstream{empty};
  std::string truncated = (folder / "truncated.mp4").string();
  {
    std::string video = readFile(TestVideos::video());
    std::ofstream(truncated, std::ios::binary) << video.substr(0, video.size() / 3);
  }
  // A video track whose sample table holds no sample, and one whose samples are no pictures.
  std::string noSamples = patched(TestVideos::video(), folder / "no-samples.mp4",
                                  [](std::string& bytes) { putBe(bytes, payloadOf(bytes, "stsz") + 8, 0, 4); });
  std::string noPictures = patched(TestVideos::video(), folder / "no-pictures.mp4", [](std::string& bytes) {
    size_t payload = payloadOf(bytes, "mdat");
    std::memset(bytes.data() + payload, 0, be32At(bytes, payload - 8) - 8);
  });

  struct Case {
    const char* name;
    URL url;
  };
  std::vector<Case> cases = {
      {"an HTML page", URL::fileURL(TestVideos::htmlFile())},
      {"sound only", URL::fileURL(TestVideos::audioOnlyFile())},
      {"sound with cover art", URL::fileURL(withCover)},
      {"sound with a cover track in Matroska", URL::fileURL(withMatroskaCover)},
      {"a still picture", URL::fileURL(png)},
      {"an empty file", URL::fileURL(empty)},
      {"a cut-off video", URL::fileURL(truncated)},
      {"a missing file", URL::fileURL((folder / "missing.mp4").string())},
      {"a directory", URL::fileURL((folder / "a directory.mp4").string())},
      {"a named pipe", URL::fileURL(fifo)},
      {"not a file URL", *URL::fromString("http://127.0.0.1:9/video.mp4")},
      {"a video track without samples", URL::fileURL(noSamples)},
      {"a video track without pictures", URL::fileURL(noPictures)},
  };
  // AVIF pictures are boxes of a movie, and libavformat gives them as video streams.
  if (std::string still = TestVideos::avifPicture(1, "still-avif.mp4"); !still.empty()) {
    cases.push_back({"a still AVIF picture named .mp4", URL::fileURL(still)});
    cases.push_back({"an AVIF picture sequence", URL::fileURL(TestVideos::avifPicture(10, "sequence.avif"))});
  } else {
    std::printf("ffmpeg here cannot make AVIF (libaom-av1, avif muxer): its cases are left out\n");
  }
  auto library = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool gotRequest = true;
    ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
      gotRequest = changes.creationRequestForAssetFromVideo(c.url) != nullptr;
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(gotRequest);
  }
  EXPECT_TRUE(assets(*library).empty());
  EXPECT_TRUE(assetFiles().empty());
}

TEST_F(VideoProbeTest, FileURLsWithUnusualNamesReachTheFile) {
  auto library = open();
  // Each name would be damaged by careless URL handling: %20 decoded to a space, the rest cut off
  // at ? or #, http: read as a scheme, or bytes outside ASCII changed.
  for (const std::string name : {"with space.mp4", "percent%20sign.mp4", "q?uestion#hash.mp4", "http:colon.mp4",
                                 "\xC3\xA9t\xC3\xA9.mp4", "no-extension"}) {
    SCOPED_TRACE(name);
    std::string path = sourceVideo(name);
    std::string id = saveAsset(*library, path);
    ASSERT_FALSE(id.empty());
    bool found = false;
    for (const auto& a : assets(*library)) {
      // The library stays open across the loop, so assets of earlier names are listed too and the
      // new one is found by its identifier.
      if (a.localIdentifier == id) {
        found = true;
        EXPECT_EQ(a.originalFileName, name);
        EXPECT_TRUE(TestVideos::ffprobeReadable(a.path));
      }
    }
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(library->integrityCheck().ok());
}

}  // namespace
}  // namespace nuvrel
