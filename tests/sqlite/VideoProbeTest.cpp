/*
 * Checks what a probe reports for real video files and that other inputs yield no asset, first by
 * calling the probe directly and then through a library's change requests. The direct tests
 * compare the reported shape, duration and byte size with the parameters a clip was made from, and
 * an answer probed ahead with one worked out on demand. The library tests pass file URLs to the
 * library and then look at the assets and files it holds.
 */
#include "platform/sqlite/VideoProbe.h"

#include <sys/stat.h>

#include <fstream>

#include "LibraryTest.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

using VideoProbeTest = LibraryTest;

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
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a probe that simply opened it would hang the test.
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
  std::string empty = (folder / "empty.mp4").string();
  // The braces matter: with parentheses this would declare a variable named empty instead of
  // creating the file.
  std::ofstream{empty};
  std::string truncated = (folder / "truncated.mp4").string();
  {
    std::string video = readFile(TestVideos::video());
    std::ofstream(truncated, std::ios::binary) << video.substr(0, video.size() / 3);
  }

  struct Case {
    const char* name;
    URL url;
  };
  const Case cases[] = {
      {"an HTML page", URL::fileURL(TestVideos::htmlFile())},
      {"sound only", URL::fileURL(TestVideos::audioOnlyFile())},
      {"sound with cover art", URL::fileURL(withCover)},
      {"a still picture", URL::fileURL(png)},
      {"an empty file", URL::fileURL(empty)},
      {"a cut-off video", URL::fileURL(truncated)},
      {"a missing file", URL::fileURL((folder / "missing.mp4").string())},
      {"a directory", URL::fileURL((folder / "a directory.mp4").string())},
      {"a named pipe", URL::fileURL(fifo)},
      {"not a file URL", *URL::fromString("http://127.0.0.1:9/video.mp4")},
  };
  auto library = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so a block that never ran fails the check below as well.
    bool gotRequest = true;
    ErrorRef error = library->performChangesAndWait([&](PhotoChangeRequests& changes) {
      gotRequest = changes.creationRequestForAssetFromVideo(c.url) != nullptr;
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_FALSE(gotRequest);
  }
  // Looked at once after all ten cases, so a record or a copied file left by any one of them fails
  // here.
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
