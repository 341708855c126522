// SPDX-License-Identifier: MIT
#include "platform/curl/CurlLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace nuvrel {

// Loads libcurl at run time and fills a table of function pointers from it. An open or look-up
// that fails comes back from open() as an error, which curl() prints before it aborts; otherwise
// curl() keeps the one table for later calls.
const char* const CurlLibrary::kSoname = NUVREL_LIBCURL_SONAME;

Result<CurlLibrary> CurlLibrary::open(const std::string& soname) {
  void* library = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return makeError(kErrorDomain, kCannotOpen,
                     "cannot open " + soname + ": " + (reason ? reason : "unknown reason") + "; install libcurl");
  }
  CurlLibrary table;
  const char* missing = nullptr;
  // After the first miss the remaining look-ups do nothing, so the error names the first absent
  // function in list order.
  auto lookUp = [&](const char* name, auto& function) {
    if (missing) return;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
    if (function == nullptr) missing = name;
  };
// For easy_init this becomes lookUp("curl_easy_init", table.easy_init).
#define NUVREL_CURL_LOOK_UP(name) lookUp("curl_" #name, table.name);
  NUVREL_CURL_FUNCTIONS(NUVREL_CURL_LOOK_UP)
#undef NUVREL_CURL_LOOK_UP
  if (missing) {
    ::dlclose(library);
    return makeError(kErrorDomain, kMissingFunction,
                     soname + " has no " + missing + "; install a libcurl of at least the build's version");
  }
  return table;
}

const CurlLibrary& curl() {
  // Initialisation of a function-local static runs once, even when several threads arrive
  // together.
  static const CurlLibrary loaded = [] {
    Result<CurlLibrary> opened = CurlLibrary::open(CurlLibrary::kSoname);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error()->localizedDescription.c_str());
      std::abort();
    }
    return opened.value();
  }();
  return loaded;
}

}  // namespace nuvrel
