// SPDX-License-Identifier: MIT
#pragma once

#include <dlfcn.h>

namespace nuvrel {

// Fills `function` with the function `name` of the opened library `library`; false when it is
// missing. Used by the tables generated from the lists in MediaFunctions.h.
template <typename Function>
bool lookUpSymbol(void* library, const char* name, Function& function) {
  function = library == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// Opens a shared library by its soname for the life of the process; null when it is missing.
inline void* openSharedLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

}  // namespace nuvrel
