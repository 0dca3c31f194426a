// libcurl, loaded when the first adoption event needs it rather than when the
// program starts: most commands never send an event, and libcurl with the
// TLS, compression and name libraries it pulls in is most of what the dynamic
// loader would otherwise map at every start (`desk_review --help` included).
//
// Only the handful of functions adoption events use are looked up. When the
// library or any of them is missing, or libcurl fails to initialise, there is
// no HTTP client and adoption events are off.
#pragma once

#include <curl/curl.h>

namespace zelvo::signals::detail {

// The name the library is loaded by (Debian's libcurl4, OpenSSL flavour).
inline constexpr const char* kLibcurlName = "libcurl.so.4";

struct Libcurl {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned extra_count, int timeout_ms,
                          int* ready) = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
};

// Loads the library `name`, looks up every function and initialises libcurl's
// global state. Nothing when any step fails. The library is never unloaded.
const Libcurl* load_libcurl(const char* name);

// The process's libcurl, loaded by the first call; later calls return the same
// answer, the absence of the library included.
const Libcurl* libcurl();

}  // namespace zelvo::signals::detail
