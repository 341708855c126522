#pragma once

#include <string>
#include <vector>

namespace nuvrel {

// The `nuvrel` command: picks the subcommand, runs it, and turns its errors into messages on
// standard error and an exit status (2 for a usage error, 1 for any other failure).
class NuvrelCommand {
 public:
  static const char* usage();
  // The arguments after the program name.
  static int run(const std::vector<std::string>& arguments);
};

}  // namespace nuvrel
