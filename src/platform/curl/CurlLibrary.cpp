// SPDX-License-Identifier: MIT
#include "platform/curl/CurlLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace nuvrel {
namespace {

void* open() {
  void* library = ::dlopen(NUVREL_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s; install libcurl\n", NUVREL_LIBCURL_SONAME, ::dlerror());
    std::abort();
  }
  return library;
}

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr) {
    std::fprintf(stderr, "%s has no %s; install a libcurl of at least the build's version\n", NUVREL_LIBCURL_SONAME,
                 name);
    std::abort();
  }
}

}  // namespace

const CurlLibrary& curlLibrary() {
  // Kept open for the life of the process.
  static const CurlLibrary loaded = [] {
    void* library = open();
    CurlLibrary table{};
    resolve(library, "curl_global_init", table.global_init);
    resolve(library, "curl_global_cleanup", table.global_cleanup);
    resolve(library, "curl_free", table.free);
    resolve(library, "curl_easy_init", table.easy_init);
    resolve(library, "curl_easy_cleanup", table.easy_cleanup);
    resolve(library, "curl_easy_setopt", table.easy_setopt);
    resolve(library, "curl_easy_getinfo", table.easy_getinfo);
    resolve(library, "curl_easy_strerror", table.easy_strerror);
    resolve(library, "curl_easy_unescape", table.easy_unescape);
    resolve(library, "curl_getdate", table.getdate);
    resolve(library, "curl_slist_append", table.slist_append);
    resolve(library, "curl_slist_free_all", table.slist_free_all);
    resolve(library, "curl_multi_init", table.multi_init);
    resolve(library, "curl_multi_cleanup", table.multi_cleanup);
    resolve(library, "curl_multi_add_handle", table.multi_add_handle);
    resolve(library, "curl_multi_remove_handle", table.multi_remove_handle);
    resolve(library, "curl_multi_perform", table.multi_perform);
    resolve(library, "curl_multi_poll", table.multi_poll);
    resolve(library, "curl_multi_wakeup", table.multi_wakeup);
    resolve(library, "curl_multi_info_read", table.multi_info_read);
    resolve(library, "curl_url", table.url);
    resolve(library, "curl_url_cleanup", table.url_cleanup);
    resolve(library, "curl_url_get", table.url_get);
    resolve(library, "curl_url_set", table.url_set);
    return table;
  }();
  return loaded;
}

}  // namespace nuvrel
