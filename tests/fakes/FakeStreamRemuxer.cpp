// SPDX-License-Identifier: MIT
#include "fakes/FakeStreamRemuxer.h"

#include <fstream>
#include <iterator>

namespace nuvrel {
namespace {

// Reads every input file into a `Call`, stores it under the lock, then either returns the
// configured error or writes the video parts to the output.
std::string contents(const std::string& path) {
  // An empty path, such as a rendition without an init section, gives an empty string, as does a
  // file that cannot be opened.
  if (path.empty()) return {};
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

ErrorRef FakeStreamRemuxer::remux(const StreamRendition& video, const std::optional<StreamRendition>& audio,
                                  const std::string& outputPath) {
  Call call;
  call.videoInit = contents(video.initSection);
  for (const auto& segment : video.segments) call.videoSegments.push_back(contents(segment));
  if (audio) {
    call.audioInit = contents(audio->initSection);
    for (const auto& segment : audio->segments) call.audioSegments.push_back(contents(segment));
  }
  ErrorRef failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    failure = failure_;
  }
  // A failing call has already been recorded, but leaves the output file untouched.
  if (failure) return failure;
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  // Audio is only recorded. Video init "I" with segments "a" and "b" gives the output "Iab".
  out << call.videoInit;
  for (const auto& segment : call.videoSegments) out << segment;
  return nullptr;
}

std::vector<FakeStreamRemuxer::Call> FakeStreamRemuxer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void FakeStreamRemuxer::setFailure(ErrorRef error) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace nuvrel
