// SPDX-License-Identifier: MIT
#pragma once

namespace nuvrel {

// The threads of this process now, as /proc/self/task lists them.
int threadCount();

}  // namespace nuvrel
