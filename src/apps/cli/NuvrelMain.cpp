// SPDX-License-Identifier: MIT
// nuvrel: download videos into albums of the photo library, and look at the library.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/cli/NuvrelCommand.h"

int main(int argc, char** argv) {
  int status = nuvrel::NuvrelCommand::run(std::vector<std::string>(argv + 1, argv + argc));
  // A save leaves the platform's worker threads parked on their queues: the process ends here
  // rather than through static destruction beneath them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
