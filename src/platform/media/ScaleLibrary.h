// SPDX-License-Identifier: MIT
#pragma once

#include "platform/media/MediaFunctions.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace nuvrel {

// libswscale, opened on first use (only a thumbnail needs it): one member per function of its
// list in MediaFunctions.h, named as the function.
struct ScaleLibrary {
#define NUVREL_SCALE_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
  NUVREL_SWSCALE_FUNCTIONS(NUVREL_SCALE_FUNCTION_POINTER)
#undef NUVREL_SCALE_FUNCTION_POINTER

  // Opened and looked up on the first call from any thread, once per process. Null when the
  // library or one of its functions is missing.
  static const ScaleLibrary* get();
};

}  // namespace nuvrel
