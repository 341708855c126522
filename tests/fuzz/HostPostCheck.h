// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace nuvrel {

// The input as one message through libnuvrel's C API (nuvrel_host_post) into the real host of
// this process: every message out is one JSON object of a known type, and the input gets exactly
// one answer (a resolve or reject for its callId, or one "error"). A saveVideo's URL is pointed
// at a closed loopback port first, so that no input makes the host look a name up.
class HostPostCheck {
 public:
  HostPostCheck() = delete;
  static std::string hostMessage(std::string_view input);
};

}  // namespace nuvrel
