// SPDX-License-Identifier: MIT
#include "platform/media/ScaleLibrary.h"

#include "platform/media/MediaLibraries.h"
#include "platform/media/SymbolLookup.h"

extern "C" {
#include <libswscale/version.h>
}

// Loads libswscale at run time into one process-wide table of function pointers, given out only
// when every lookup succeeded. The pointer types come from the headers, so their major version
// must match the soname's.
static_assert(LIBSWSCALE_VERSION_MAJOR == NUVREL_LIBSWSCALE_MAJOR, "libswscale headers and soname differ");

// Two steps, so that the argument expands to its number before # quotes it.
#define NUVREL_STRINGIFY2(x) #x
#define NUVREL_STRINGIFY(x) NUVREL_STRINGIFY2(x)

namespace nuvrel {

const ScaleLibrary* ScaleLibrary::get() {
  static const ScaleLibrary* loaded = []() -> const ScaleLibrary* {
    // libswscale needs libavutil, which the other table opens (and silences).
    if (MediaLibraries::get() == nullptr) return nullptr;
    // A failed open needs no check: lookUpSymbol gives false for a null library.
    void* scale = openSharedLibrary("libswscale.so." NUVREL_STRINGIFY(NUVREL_LIBSWSCALE_MAJOR));
    static ScaleLibrary library;
    bool complete = true;
#define NUVREL_LOOK_UP_SCALE(name) complete &= lookUpSymbol(scale, #name, library.name);
    NUVREL_SWSCALE_FUNCTIONS(NUVREL_LOOK_UP_SCALE)
#undef NUVREL_LOOK_UP_SCALE
    return complete ? &library : nullptr;
  }();
  return loaded;
}

}  // namespace nuvrel
