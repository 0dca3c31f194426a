/*
 * Finds libcurl at run time with dlopen and fills a Libcurl table with the functions it needs.
 * libcurl() keeps one load per process in a function-local static, so a failed load is remembered
 * too and later calls return nullptr without retrying.
 */
#ifdef ZELVO_HAVE_CURL
#include "signals/libcurl.h"

#include <dlfcn.h>

#include <memory>

namespace zelvo::signals::detail {

namespace {

template <typename Fn>
bool look_up(void* lib, const char* symbol, Fn*& out) {
  // A symbol that is not there gives nullptr from dlsym, reported as false.
  out = reinterpret_cast<Fn*>(::dlsym(lib, symbol));
  return out != nullptr;
}

}  // namespace

const Libcurl* load_libcurl(const char* name) {
  // RTLD_NOW resolves the library's symbols at load time; RTLD_LOCAL keeps its symbols out of the
  // global namespace.
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto api = std::make_unique<Libcurl>();
  // The && chain stops at the first symbol not found.
  bool ok = look_up(lib, "curl_global_init", api->global_init) && look_up(lib, "curl_easy_init", api->easy_init) &&
            look_up(lib, "curl_easy_setopt", api->easy_setopt) &&
            look_up(lib, "curl_easy_cleanup", api->easy_cleanup) &&
            look_up(lib, "curl_slist_append", api->slist_append) &&
            look_up(lib, "curl_slist_free_all", api->slist_free_all) &&
            look_up(lib, "curl_multi_init", api->multi_init) &&
            look_up(lib, "curl_multi_add_handle", api->multi_add_handle) &&
            look_up(lib, "curl_multi_remove_handle", api->multi_remove_handle) &&
            look_up(lib, "curl_multi_perform", api->multi_perform) &&
            look_up(lib, "curl_multi_poll", api->multi_poll) &&
            look_up(lib, "curl_multi_cleanup", api->multi_cleanup);
  // curl_global_init runs only once every function is found; on failure the library is closed and
  // the unique_ptr frees the table.
  if (!ok || api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(lib);
    return nullptr;
  }
  // Kept for the life of the process, like the library itself.
  return api.release();
}

const Libcurl* libcurl() {
  // Static initialisation runs once, even with concurrent first calls.
  static const Libcurl* const api = load_libcurl(kLibcurlName);
  return api;
}

}  // namespace zelvo::signals::detail
#endif  // ZELVO_HAVE_CURL
