// SPDX-License-Identifier: MIT
#include "support/TestVideos.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

// Makes media files on demand, mostly by running ffmpeg as a child process, and hands out their
// paths from a per-process cache. Each file maker gives cached() a name and a lambda; the lambda
// runs under the cache's mutex the first time, and later calls get the remembered path. A lambda
// must therefore not call folder() or another file maker, which would lock the same mutex again:
// largeVideo() fetches its small source video before it enters cached(). Encoding and probing both
// start their programs through run().
extern char** environ;

namespace nuvrel {
namespace {

// The cache of one process. A forked child never removes it: only the process that made it.
class Cache {
 public:
  ~Cache() {
    if (!folder_.empty() && getpid() == owner_) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  std::mutex mutex;
  std::map<std::string, std::string> files;

  // With `mutex` held.
  const std::string& folder() {
    if (folder_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "nuvrel-videos-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
      folder_ = pattern;
      owner_ = getpid();
    }
    return folder_;
  }

 private:
  std::string folder_;
  pid_t owner_ = 0;
};

// The local static is built on first use, safely from several threads, and destroyed at normal
// exit, which is when the folder is removed.
Cache& cache() {
  static Cache instance;
  return instance;
}

// Makes `name` in the cache folder once with `make(path)`, and yields its path.
template <typename Make>
std::string cached(const std::string& name, Make make) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.files.find(name); it != c.files.end()) return it->second;
  std::string path = c.folder() + "/" + name;
  // The name is recorded only after make returns, so a throw leaves no entry and the next call
  // runs make again.
  make(path);
  c.files[name] = path;
  return path;
}

void ffmpeg(std::vector<std::string> arguments, const std::string& output) {
  // With -y, ffmpeg replaces a file left by a failed earlier attempt instead of refusing to write.
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output);
  if (TestVideos::run(command) != 0) throw std::runtime_error("ffmpeg could not make " + output);
}

std::vector<std::string> encoderFor(const std::string& extension) {
  // WebM does not take H.264, so it gets VP8; every other extension gets H.264.
  if (extension == "webm") return {"-c:v", "libvpx", "-b:v", "200k"};
  return {"-c:v", "libx264", "-preset", "ultrafast"};
}

void writeBigEndian(std::ofstream& out, uint64_t value, int bytes) {
  // The highest byte goes out first: value 1 in 4 bytes is written as 00 00 00 01.
  for (int i = bytes - 1; i >= 0; --i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string TestVideos::folder() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.folder();
}

std::string TestVideos::video(int width, int height, double seconds, const std::string& extension) {
  char name[96];
  // The name is the cache key, so it carries every parameter: the defaults give
  // "video-160x120-2.000s.mp4".
  std::snprintf(name, sizeof name, "video-%dx%d-%.3fs.%s", width, height, seconds, extension.c_str());
  return cached(name, [&](const std::string& path) {
    char source[96];
    std::snprintf(source, sizeof source, "testsrc=size=%dx%d:rate=10", width, height);
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", source, "-t", std::to_string(seconds)};
    for (const auto& a : encoderFor(extension)) arguments.push_back(a);
    arguments.insert(arguments.end(), {"-pix_fmt", "yuv420p"});
    ffmpeg(arguments, path);
  });
}

std::string TestVideos::largeVideo(int64_t totalBytes) {
  std::string small = video();
  return cached("large-" + std::to_string(totalBytes) + ".mp4", [&](const std::string& path) {
    std::filesystem::copy_file(small, path);
    auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    int64_t padding = totalBytes - size;
    // The box header alone takes 16 bytes: 4 for the size marker, 4 for the type and 8 for the
    // 64-bit size.
    if (padding < 16) throw std::runtime_error("largeVideo: too few bytes asked for");
    {
      // A box with a 64-bit size: 1, "free", then the whole box's size.
      std::ofstream out(path, std::ios::binary | std::ios::app);
      writeBigEndian(out, 1, 4);
      out.write("free", 4);
      writeBigEndian(out, static_cast<uint64_t>(padding), 8);
      if (!out) throw std::runtime_error("largeVideo: cannot write " + path);
    }
    // The stream is closed by now, so the header is in the file before it grows. The box size
    // includes its header: a 30000-byte video and a total of 1000000 give a box of 970000 bytes,
    // of which the last 969984 are added here without being written.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(totalBytes));
  });
}

std::string TestVideos::htmlFile() {
  return cached("not-found.mp4", [](const std::string& path) {
    std::ofstream out(path);
    out << "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
           "<body><h1>Not Found</h1><p>The requested video was not found on this server.</p></body></html>\n";
    if (!out) throw std::runtime_error("cannot write " + path);
  });
}

std::string TestVideos::audioOnlyFile() {
  return cached("sound.m4a", [](const std::string& path) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"}, path);
  });
}

std::string TestVideos::avifPicture(int frames, const std::string& name) {
  // Checked outside cached(), so an empty result is not remembered. The name alone is the key
  // there: use a different one for each frame count.
  if (!ffmpegHas("libaom-av1") || !ffmpegHas("avif", true)) return "";
  return cached(name, [&](const std::string& path) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", std::to_string(frames), "-c:v",
            "libaom-av1", "-cpu-used", "8", "-still-picture", frames == 1 ? "1" : "0", "-f", "avif"},
           path);
  });
}

bool TestVideos::ffmpegHas(const std::string& name, bool muxer) {
  std::string listing;
  if (run({"ffmpeg", "-hide_banner", muxer ? "-muxers" : "-encoders"}, &listing) != 0) return false;
  // Rows are " <flags> <name> <description>".
  return listing.find(" " + name + " ") != std::string::npos;
}

bool TestVideos::ffprobeReadable(const std::string& path) {
  std::string output;
  int status = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path}, &output);
  return status == 0 && output.find("video") != std::string::npos;
}

int TestVideos::run(const std::vector<std::string>& arguments, std::string* output) {
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the pipe out of programs started by other threads, which could otherwise
  // hold the write end open; the dup2 below gives this child its own copy as descriptor 1.
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end must be closed before reading, or read would never report end of
    // file. Reading comes before waitpid so that a child with much output cannot block on a full
    // pipe.
    close(pipeFds[1]);
    if (rc == 0) {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit status and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nuvrel
