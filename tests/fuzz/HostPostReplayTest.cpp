// SPDX-License-Identifier: MIT
// Every committed input of the hostpost fuzz target, through the same check, in the normal suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/HostPostCheck.h"

namespace nuvrel {
namespace {

TEST(HostPostReplayTest, EveryCommittedInputKeepsEveryRule) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(NUVREL_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(HostPostCheck::hostMessage(input), "") << path.filename();
  }
}

}  // namespace
}  // namespace nuvrel
