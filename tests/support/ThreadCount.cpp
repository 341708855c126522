// SPDX-License-Identifier: MIT
#include "support/ThreadCount.h"

#include <dirent.h>

namespace nuvrel {

// Counts the entries of /proc/self/task, skipping "." and "..", and yields 0 when it cannot be
// opened.
int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
  }
  return count;
}

}  // namespace nuvrel
