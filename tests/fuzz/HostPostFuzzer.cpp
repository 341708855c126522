// SPDX-License-Identifier: MIT
// libFuzzer entry point: see HostPostCheck::hostMessage.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/HostPostCheck.h"

// Feeds raw bytes to the check of the real host, which lives on between inputs, and aborts with
// the broken rule on stderr if there is one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem =
      nuvrel::HostPostCheck::hostMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "broken rule: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
