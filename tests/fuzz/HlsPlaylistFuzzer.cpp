// SPDX-License-Identifier: MIT
// libFuzzer entry point: see FuzzChecks::hlsPlaylist.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzChecks.h"

// Turns a broken playlist rule into a crash the fuzzer can record: the bytes go unchanged to the
// check, and a non-empty description is printed before aborting.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = nuvrel::FuzzChecks::hlsPlaylist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
