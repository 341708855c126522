// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/StreamRemuxer.h"

namespace nuvrel {

// A remuxer that joins nothing: it records the contents of the files it is given, in order, and
// writes them one after the other to the output (or fails when told to). Safe from any thread.
class FakeStreamRemuxer final : public StreamRemuxer {
 public:
  struct Call {
    std::string videoInit;
    std::vector<std::string> videoSegments;
    std::optional<std::string> audioInit;
    std::vector<std::string> audioSegments;
  };

  ErrorRef remux(const StreamRendition& video, const std::optional<StreamRendition>& audio,
                 const std::string& outputPath) override;

  std::vector<Call> calls() const;
  // The error the next calls yield; null: they succeed.
  void setFailure(ErrorRef error);

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  ErrorRef failure_;
};

}  // namespace nuvrel
