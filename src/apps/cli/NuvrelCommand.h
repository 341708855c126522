// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace nuvrel {

// The `nuvrel` command: picks the subcommand, runs it, and turns its errors into messages on
// standard error and an exit status (2 for a usage error, 1 for any other failure).
class NuvrelCommand {
 public:
  static const char* usage();
  // The help of `command`, or nothing for an unknown one.
  static const char* usageOf(const std::string& command);
  // The project's version, e.g. "0.1.0".
  static const char* version();
  // The arguments after the program name.
  static int run(const std::vector<std::string>& arguments);
  // `nuvrel help [COMMAND]`: the arguments after "help".
  static int help(const std::vector<std::string>& arguments);
};

}  // namespace nuvrel
