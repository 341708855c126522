// SPDX-License-Identifier: MIT
// The normal suite's share of fuzzing: every committed input of every fuzz target (seeds, and
// the inputs that once broke a rule) is run through the same checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzChecks.h"

namespace nuvrel {
namespace {

// Pairs each corpus folder with the check for its inputs and runs one parameterized test per pair.
// The test reads each file of the folder as raw bytes and hands them to the check, which returns
// an empty string when the rules hold and a description otherwise. A new fuzz target is replayed
// only once it is added to the list of values at the end.
struct Target {
  const char* corpus;
  std::function<std::string(std::string_view)> check;
};

std::vector<std::filesystem::path> inputsOf(const std::string& corpus) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(NUVREL_FUZZ_CORPORA) / corpus)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes failures come out in the same order
  // on each run.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class CorpusReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplayTest, EveryCommittedInputKeepsEveryRule) {
  auto inputs = inputsOf(GetParam().corpus);
  // Without this, an empty folder would pass with nothing checked.
  ASSERT_FALSE(inputs.empty()) << "no inputs for " << GetParam().corpus;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // EXPECT rather than ASSERT, so one failing input does not hide the others.
    EXPECT_EQ(GetParam().check(input), "") << path.filename();
  }
}

// The corpus name becomes part of the test's name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest,
                         ::testing::Values(Target{"router", FuzzChecks::routerLines},
                                           Target{"options", FuzzChecks::callOptions},
                                           Target{"url", FuzzChecks::urlText},
                                           Target{"snapshot", FuzzChecks::snapshotText},
                                           Target{"mp4headers", FuzzChecks::mp4Headers},
                                           Target{"hlsplaylist", FuzzChecks::hlsPlaylist}),
                         [](const auto& info) { return std::string(info.param.corpus); });

}  // namespace
}  // namespace nuvrel
