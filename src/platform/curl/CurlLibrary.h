// SPDX-License-Identifier: MIT
#pragma once

// libcurl, opened on first use rather than linked: it and the libraries it needs (TLS, HTTP/2,
// IDN, ...) are most of a process's start-up, and a process that never parses a URL or makes a
// transfer (`nuvrel albums`) need not load them. The including file takes libcurl's types and
// constants from <curl/curl.h> and calls its functions through the table: `curl().easy_init()`
// for `curl_easy_init()`.

#include <curl/curl.h>

#include <string>

#include "platform/Result.h"

// The libcurl functions the project calls, each once: X(name) stands for `curl_<name>`. The
// table's members and the look-ups that fill them are both made from this list.
#define NUVREL_CURL_FUNCTIONS(X) \
  X(global_init)                 \
  X(global_cleanup)              \
  X(free)                        \
  X(easy_init)                   \
  X(easy_cleanup)                \
  X(easy_setopt)                 \
  X(easy_getinfo)                \
  X(easy_strerror)               \
  X(easy_unescape)               \
  X(getdate)                     \
  X(slist_append)                \
  X(slist_free_all)              \
  X(multi_init)                  \
  X(multi_cleanup)               \
  X(multi_add_handle)            \
  X(multi_remove_handle)         \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_wakeup)                \
  X(multi_info_read)             \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_get)                     \
  X(url_set)

namespace nuvrel {

struct CurlLibrary {
  // Error codes of open(), in kCurlLibraryErrorDomain.
  static constexpr const char* kErrorDomain = "NuvrelCurlLibraryErrorDomain";
  static constexpr int64_t kCannotOpen = 1;
  static constexpr int64_t kMissingFunction = 2;

  // The build's libcurl (its soname), as curl() opens it.
  static const char* const kSoname;

  // Opens the library `soname` and looks up every function of the list; once found, the library
  // stays open for the life of the process. The error names the library, and the missing
  // function when one is.
  static Result<CurlLibrary> open(const std::string& soname);

#define NUVREL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  NUVREL_CURL_FUNCTIONS(NUVREL_CURL_MEMBER)
#undef NUVREL_CURL_MEMBER
};

// The build's libcurl, opened on the first call, from any thread. Ends the process with the
// error's text when it or one of its functions is missing: nothing of the transfer service or of
// URL parsing could work without it.
const CurlLibrary& curl();

}  // namespace nuvrel
