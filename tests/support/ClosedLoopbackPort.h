// SPDX-License-Identifier: MIT
#pragma once

namespace nuvrel {

// A port of 127.0.0.1 where nothing listens (a connection to it is refused): one the system gave
// out for a moment and took back, checked by connecting to it.
int closedLoopbackPort();

}  // namespace nuvrel
