// SPDX-License-Identifier: MIT
#pragma once

// libcurl, opened on first use rather than linked: it and the libraries it needs (TLS, HTTP/2,
// IDN, ...) are most of a process's start-up, and a process that never parses a URL or makes a
// transfer (`nuvrel albums`) need not load them. Include this instead of <curl/curl.h>: the
// libcurl calls of the including file go through the table below.

#include <curl/curl.h>

namespace nuvrel {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_unescape) easy_unescape;
  decltype(&::curl_getdate) getdate;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
};

// Opens libcurl (by the soname of the build's libcurl) on the first call, from any thread.
// Ends the process with a message when it or one of its functions is missing: nothing of the
// transfer service or of URL parsing could work without it.
const CurlLibrary& curlLibrary();

}  // namespace nuvrel

#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_global_init ::nuvrel::curlLibrary().global_init
#define curl_global_cleanup ::nuvrel::curlLibrary().global_cleanup
#define curl_free ::nuvrel::curlLibrary().free
#define curl_easy_init ::nuvrel::curlLibrary().easy_init
#define curl_easy_cleanup ::nuvrel::curlLibrary().easy_cleanup
#define curl_easy_setopt ::nuvrel::curlLibrary().easy_setopt
#define curl_easy_getinfo ::nuvrel::curlLibrary().easy_getinfo
#define curl_easy_strerror ::nuvrel::curlLibrary().easy_strerror
#define curl_easy_unescape ::nuvrel::curlLibrary().easy_unescape
#define curl_getdate ::nuvrel::curlLibrary().getdate
#define curl_slist_append ::nuvrel::curlLibrary().slist_append
#define curl_slist_free_all ::nuvrel::curlLibrary().slist_free_all
#define curl_multi_init ::nuvrel::curlLibrary().multi_init
#define curl_multi_cleanup ::nuvrel::curlLibrary().multi_cleanup
#define curl_multi_add_handle ::nuvrel::curlLibrary().multi_add_handle
#define curl_multi_remove_handle ::nuvrel::curlLibrary().multi_remove_handle
#define curl_multi_perform ::nuvrel::curlLibrary().multi_perform
#define curl_multi_poll ::nuvrel::curlLibrary().multi_poll
#define curl_multi_wakeup ::nuvrel::curlLibrary().multi_wakeup
#define curl_multi_info_read ::nuvrel::curlLibrary().multi_info_read
#define curl_url ::nuvrel::curlLibrary().url
#define curl_url_cleanup ::nuvrel::curlLibrary().url_cleanup
#define curl_url_get ::nuvrel::curlLibrary().url_get
#define curl_url_set ::nuvrel::curlLibrary().url_set
