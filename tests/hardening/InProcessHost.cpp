// SPDX-License-Identifier: MIT
#include "hardening/InProcessHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "fakes/CapturedLog.h"
#include "hardening/GatedFileManager.h"
#include "hardening/GatedJournal.h"
#include "hardening/GatedPhotoLibrary.h"
#include "apps/host/NuvrelHost.h"

namespace nuvrel {
namespace {

void makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  // Close-on-exec keeps both ends out of any program started from this process; an inherited write
  // end would hold back the end of file its reader waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  readEnd = fds[0];
  writeEnd = fds[1];
}

}  // namespace

InProcessHost::InProcessHost(const std::filesystem::path& dataDir, const std::filesystem::path& libraryDir) {
  // Data flows from input_ to hostInput_ here, and from hostOutput_ to output_ in the next pipe.
  makePipe(hostInput_, input_);
  makePipe(output_, hostOutput_);
  NuvrelHost::Options options;
  options.platform.dataDir = dataDir.string();
  options.platform.libraryDir = libraryDir.string();
  options.platform.photosAccess = PhotosAccess::authorized;
  options.platform.log = std::make_shared<CapturedLog>();
  options.inputFd = hostInput_;
  options.outputFd = hostOutput_;
  host_ = std::make_unique<NuvrelHost>(std::move(options));

  // The host's platform, with the gated file manager and library in place.
  Platform platform = *Platform::current();
  // Each gated service wraps the one it replaces, so the old pointer is passed in before the
  // assignment overwrites it.
  platform.fileManager = std::make_shared<GatedFileManager>(platform.fileManager, gates.move, gates.remove);
  platform.photos = std::make_shared<GatedPhotoLibrary>(platform.photos, gates.change, gates.applied);
  platform.journal = std::make_shared<GatedJournal>(platform.journal, GatedJournal::Gates{gates.assetJournaled,
                                                                                          gates.strike, gates.struck});
  gated_ = std::make_unique<ScopedPlatform>(std::move(platform));

  reader_ = std::thread([this] { readOutput(); });
  runner_ = std::thread([this] {
    host_->run();
    ::close(hostOutput_);
    // Closing the only write end lets readOutput() see end of file; without it, finish() would
    // wait forever on reader_.
    hostOutput_ = -1;
  });
}

InProcessHost::~InProcessHost() {
  // Harmless after an explicit finish(): input_ is then -1 and reader_ no longer joinable, so
  // neither join is repeated.
  finish();
  ::close(output_);
  ::close(hostInput_);
}

void InProcessHost::send(const JSON& message) {
  std::string line = message.dump() + "\n";
  // Held for the whole loop, since a pipe may take a line in several writes and another thread's
  // line could land between them.
  std::lock_guard<std::mutex> lock(inputMutex_);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(input_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw std::runtime_error("the host closed its input");
    data += written;
    left -= static_cast<size_t>(written);
  }
}

std::vector<JSON> InProcessHost::finish() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
    // The input must be closed before this join, and the runner joined before the reader, whose
    // end of file comes from the runner.
    runner_.join();
  }
  if (reader_.joinable()) reader_.join();
  // Taken down now, as the host's process would end: the transfer service ends what is still
  // under way (a cancelled transfer's body goes with it).
  gated_.reset();
  host_.reset();
  return messages();
}

void InProcessHost::readOutput() {
  std::string buffered;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffered.append(chunk, static_cast<size_t>(got));
    size_t lineEnd;
    // One read may hold several lines or part of one: after {}\n{"a" the first message is {} and
    // {"a" stays buffered for the next read.
    while ((lineEnd = buffered.find('\n')) != std::string::npos) {
      // With exceptions off, a malformed line becomes a discarded value instead of an exception
      // that would leave the thread and terminate the process.
      JSON message = JSON::parse(buffered.substr(0, lineEnd), nullptr, false);
      buffered.erase(0, lineEnd + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

JSON InProcessHost::waitFor(const std::function<bool(const JSON&)>& match, const std::string& what,
                            std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Kept across wake-ups so each message is tested once; starting at 0 also finds messages that
  // arrived before the call.
  size_t looked = 0;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    for (; looked < messages_.size(); ++looked) {
      // Runs with mutex_ held, so the predicate must not call messages() or waitFor().
      if (match(messages_[looked])) return messages_[looked];
    }
    // Checked only after the stored messages, so a match in the host's last output still counts.
    if (ended_) throw std::runtime_error("the host ended before " + what);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      throw std::runtime_error("no " + what + " in time");
    }
  }
}

JSON InProcessHost::waitForAnswer(const std::string& callId) {
  return waitFor(
      [&](const JSON& m) {
        return (m.value("type", "") == "resolve" || m.value("type", "") == "reject") && m.value("callId", "") == callId;
      },
      "the answer to " + callId);
}

std::vector<JSON> InProcessHost::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

}  // namespace nuvrel
