// SPDX-License-Identifier: MIT
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/media/DesktopThumbnailer.h"
#include "platform/media/ThumbnailCache.h"
#include "platform/media/VideoThumbnailWriter.h"
#include "platform/threads/MainLoopQueue.h"
#include "platform/threads/ThreadDispatch.h"
#include "support/TemporaryDirectory.h"
#include "support/TestVideos.h"

namespace nuvrel {
namespace {

namespace fs = std::filesystem;

// Checks the names a thumbnail cache gives, the PNG files the writer leaves in it and the queue
// the thumbnailer works on. Expected names come from GLib and sizes from a small PNG reader kept
// here, so the code under test is not measured by itself. The writer tests share a fixture that
// gives each a fresh temporary folder with the cache inside it. The last test touches no files and
// steers the queue with promises instead.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// PNG numbers stand with the highest byte first: 00 00 01 40 gives 320. The cast to uint8_t comes
// before the widening, since a plain char such as 0x89 may be negative and would fill the upper
// bits with ones. The caller must know that four bytes stand at `at`.
uint32_t be32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// What a PNG says of itself: its size (IHDR) and its tEXt chunks.
struct PNGReading {
  uint32_t width = 0, height = 0;
  std::map<std::string, std::string> texts;
};

PNGReading readPNG(const fs::path& path) {
  std::string bytes = readBytes(path);
  PNGReading reading;
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << path;
  // A chunk is a length, a type, its data and a CRC, so 12 bytes besides the data, and fewer than
  // that left over end the walk. An IHDR with 13 data bytes moves `at` from 8 to 33. The CRC is
  // stepped over unchecked; ffmpeg checks it in the writer's test.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    uint32_t length = be32(bytes, at);
    std::string type = bytes.substr(at + 4, 4);
    std::string data = bytes.substr(at + 8, length);
    if (type == "IHDR") {
      reading.width = be32(data, 0);
      reading.height = be32(data, 4);
    } else if (type == "tEXt") {
      auto zero = data.find('\0');
      reading.texts[data.substr(0, zero)] = data.substr(zero + 1);
    }
    at += 12 + length;
  }
  return reading;
}

// The file URI and thumbnail name as the desktop's own library computes them.
std::string glibFileURI(const std::string& path) {
  // The path must be absolute: GLib returns null for a relative one, and no string can be made of
  // that. The result has to be freed with g_free, hence the copy first.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

std::string glibName(const std::string& uri) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  std::string name = std::string(digest) + ".png";
  g_free(digest);
  return name;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // The mask drops the file type, so a regular file's 0100600 compares as 0600.
  return status.st_mode & 07777;
}

TEST(ThumbnailCacheTest, NamesAFileAsTheDesktopDoes) {
  // The example of the freedesktop thumbnail rules.
  EXPECT_EQ(ThumbnailCache("/c").pathFor("file:///home/jens/photos/me.png", ThumbnailCache::Size::normal),
            "/c/normal/c6ee772d9e49320e97ec29a7eb5b1697.png");
  for (const std::string path : {"/home/u/Videos/Trips/clip.mp4", "/v/a b/été 100%.mp4", "/v/x#y?z[1];\"q\"<>.mp4",
                                 "/v/!$&'()*+,:=@~-_.mp4", "/v/\x01\x7f\xff.mkv"}) {
    SCOPED_TRACE(path);
    std::string uri = ThumbnailCache::fileURI(path);
    EXPECT_EQ(uri, glibFileURI(path));
    EXPECT_EQ(fs::path(ThumbnailCache("/c").pathFor(uri, ThumbnailCache::Size::large)).filename(), glibName(uri));
  }
}

class VideoThumbnailWriterTest : public ::testing::Test {
 protected:
  TemporaryDirectory temp_{"nuvrel-thumbnails"};
  // Built from temp_, so it must be declared after it: members are made in that order and
  // destroyed in reverse.
  ThumbnailCache cache_{(temp_.path() / "cache" / "thumbnails").string()};
};

TEST_F(VideoThumbnailWriterTest, WritesBothSizesAsTheThumbnailRulesAsk) {
  struct Case {
    int width, height;
    // The longer side is brought to 128 or 256 and the other follows: 320x240 at 128/320 is
    // 128x96, and 180x320 at 256/320 is 144x256. 160x120 shrinks to 128x96 but keeps its own size
    // as the large picture.
    uint32_t normalWidth, normalHeight, largeWidth, largeHeight;
  };
  // A picture smaller than a size is not enlarged to it.
  for (const Case& c : {Case{320, 240, 128, 96, 256, 192}, Case{180, 320, 72, 128, 144, 256},
                        Case{160, 120, 128, 96, 160, 120}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The space and the accent make the URI need escaping, and the width keeps the three files
    // apart, which the count of 3 at the end relies on.
    fs::path video = temp_.path() / ("Trips/été clip " + std::to_string(c.width) + ".mp4");
    fs::create_directories(video.parent_path());
    fs::copy_file(TestVideos::video(c.width, c.height, 2.0), video);
    struct stat status {};
    ASSERT_EQ(::stat(video.c_str(), &status), 0);

    std::string failure;
    ASSERT_TRUE(VideoThumbnailWriter::write(video.string(), cache_, failure)) << failure;

    std::string uri = glibFileURI(video.string());
    for (auto [folder, width, height] : {std::tuple{"normal", c.normalWidth, c.normalHeight},
                                         std::tuple{"large", c.largeWidth, c.largeHeight}}) {
      fs::path png = fs::path(cache_.folder()) / folder / glibName(uri);
      ASSERT_TRUE(fs::exists(png)) << png;
      PNGReading reading = readPNG(png);
      EXPECT_EQ(reading.width, width);
      EXPECT_EQ(reading.height, height);
      EXPECT_EQ(reading.texts["Thumb::URI"], uri);
      EXPECT_EQ(reading.texts["Thumb::MTime"], std::to_string(status.st_mtime));
      EXPECT_EQ(modeOf(png), 0600u);
      EXPECT_EQ(modeOf(png.parent_path()), 0700u);
      // A decoder that checks every chunk's CRC reads it.
      EXPECT_EQ(TestVideos::run({"ffmpeg", "-nostdin", "-v", "error", "-err_detect", "crccheck+explode", "-i",
                                 png.string(), "-f", "null", "-"}),
                0);
      // Asked in both rounds, the cache names the large picture, since both sizes are there by
      // then.
      EXPECT_EQ(cache_.existingThumbnail(video.string()), (fs::path(cache_.folder()) / "large" / glibName(uri)).string());
    }
  }
  EXPECT_EQ(modeOf(cache_.folder()), 0700u);
  // Nothing but the pictures: no temporary file left.
  EXPECT_EQ(temp_.entries(fs::path(cache_.folder()) / "normal").size(), 3u);
  EXPECT_EQ(temp_.entries(fs::path(cache_.folder()) / "large").size(), 3u);
}

TEST_F(VideoThumbnailWriterTest, AVideoWithNoPictureThatDecodesGetsNone) {
  std::string whole = readBytes(TestVideos::video(320, 240, 2.0));
  fs::path cut = temp_.path() / "cut.mp4";  // its index (at the end) cut off
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 3);
  fs::path sound = temp_.path() / "sound.m4a";
  fs::copy_file(TestVideos::audioOnlyFile(), sound);
  fs::path page = temp_.path() / "page.mp4";
  fs::copy_file(TestVideos::htmlFile(), page);
  for (const fs::path& file : {cut, sound, page, temp_.path() / "gone.mp4"}) {
    SCOPED_TRACE(file);
    std::string failure;
    EXPECT_FALSE(VideoThumbnailWriter::write(file.string(), cache_, failure));
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(cache_.existingThumbnail(file.string()), "");
  }
  for (const char* folder : {"normal", "large"}) {
    fs::path path = fs::path(cache_.folder()) / folder;
    if (fs::exists(path)) {
      EXPECT_TRUE(temp_.entries(path).empty());
    }
  }
}

TEST(DesktopThumbnailerTest, MakesThePicturesOnItsQueueWithoutHoldingTheCallerBack) {
  ThreadDispatch dispatch(std::make_shared<MainLoopQueue>());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> madeOn;
  std::promise<std::string> madeOf;
  DesktopThumbnailer thumbnailer(
      dispatch.makeSerialQueue("thumbnails"),
      [](const std::string& asset) { return asset == "gone" ? std::string() : "/videos/" + asset + ".mp4"; },
      [&](const std::string& path, std::string&) {
        // A keeps the queue busy until the test lets go. A promise takes one value only, so if the
        // empty path of "gone" came here it would be the first to fill madeOf and the check for B
        // would fail.
        if (path == "/videos/A.mp4") {
          madeOn.set_value(std::this_thread::get_id());
          released.wait();
        } else {
          madeOf.set_value(path);
        }
        return true;
      });
  auto started = std::chrono::steady_clock::now();
  thumbnailer.assetSaved("A");  // blocks its queue until released
  thumbnailer.assetSaved("gone");
  thumbnailer.assetSaved("B");
  // A cannot have finished yet, so returning within a second shows that assetSaved does not wait
  // for the picture.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  auto on = madeOn.get_future();
  ASSERT_EQ(on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  release.set_value();
  // One after another: B after A, and nothing for an asset that has no file.
  auto of = madeOf.get_future();
  ASSERT_EQ(of.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(of.get(), "/videos/B.mp4");
}

}  // namespace
}  // namespace nuvrel
