// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RecordingManagerDelegate.h"
#include "engine/DownloadManager.h"
#include "fakes/FakePlatform.h"

namespace nuvrel {

// A manager on the fake platform, with a recording delegate.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr const char* kURL = "http://127.0.0.1:8/video.mp4";

  struct Started {
    DownloadTaskRef task;
    ScriptedDownloadTaskRef transfer;
  };

  // The transfer is read as the newest one in the session service, so it must be taken right after
  // the start, before another transfer is made. A refused start gives a null task, and then a null
  // transfer too, not one left by an earlier start.
  Started start(const std::string& filename = "clip.mp4", const std::string& url = kURL) {
    auto task = manager_->startDownloadFileBy(url, "Holidays", filename, delegate_);
    return {task, task ? sessions().lastTask() : nullptr};
  }

  ManualDispatcher& dispatcher() { return *platform_.dispatcher; }
  ScriptedURLSessionService& sessions() { return *platform_.sessions; }
  std::vector<std::string> logLines() { return platform_.log->lines(); }

  // Runs the transfer events posted so far, and nothing else.
  void drainSession() {
    dispatcher().drain(dispatcher().queueWithLabel(std::string(FakePlatform::kBundleIdentifier) +
                                                   ".downloads.delegateQueue"));
  }

  std::filesystem::path documentsFile(const std::string& name) { return platform_.documentsDirectory / name; }
  std::string documentsURL(const std::string& name) { return URL::fileURL(documentsFile(name).string()).absoluteString(); }

  // A file that is missing or cannot be opened reads as an empty string, so test existence
  // separately where the difference matters.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // when the helper returns.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // Members are built in this order and destroyed in reverse, so the platform exists before the
  // manager and outlives it.
  FakePlatform platform_;
  std::shared_ptr<RecordingManagerDelegate> delegate_ = std::make_shared<RecordingManagerDelegate>();
  DownloadManagerRef manager_ = std::make_shared<DownloadManager>();
};

}  // namespace nuvrel
