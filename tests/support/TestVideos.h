// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvrel {

// Small real media files made with ffmpeg when a test first asks for them, kept in a folder of
// this process (removed at exit) and shared by every test of it. Treat them as read-only: copy
// one before handing it to code that moves or deletes files.
class TestVideos {
 public:
  // A test-pattern video (H.264 in MP4 unless `extension` names another container: "mov",
  // "mkv", "webm", "ts", ...).
  static std::string video(int width = 160, int height = 120, double seconds = 2.0,
                           const std::string& extension = "mp4");
  // A real video followed by padding up to `totalBytes` (a trailing "free" box, sparse on
  // disk): a large file that is quick to make and still a valid MP4.
  static std::string largeVideo(int64_t totalBytes);
  // An HTML page, as a server answers for a video it does not have (named .mp4).
  static std::string htmlFile();
  // AAC sound in MP4 (.m4a): media, but no video stream.
  static std::string audioOnlyFile();
  // A still AVIF picture of 64x48 (`frames` 1), or an AVIF picture sequence of `frames`, named
  // `name` (any extension). Empty when this machine's ffmpeg lacks the AV1 encoder or the AVIF
  // muxer: a test then skips what needs it.
  static std::string avifPicture(int frames, const std::string& name);
  // True when this machine's ffmpeg lists `name` among its encoders (ffmpeg -encoders) or, with
  // `muxer`, among its muxers (ffmpeg -muxers).
  static bool ffmpegHas(const std::string& name, bool muxer = false);
  // The folder the files are made in.
  static std::string folder();

  // True when ffprobe reads the file and finds a video stream in it.
  static bool ffprobeReadable(const std::string& path);

  // Runs a program (looked up in PATH) with `arguments`, its output to `output` when given
  // (else discarded), standard error discarded. Yields the exit status, or -1.
  static int run(const std::vector<std::string>& arguments, std::string* output = nullptr);
};

}  // namespace nuvrel
