#pragma once
// libcurl is opened with dlopen the first time a request is made, not linked: mapping and
// relocating it and its ~30 dependencies cost more than everything else tolvex does at start,
// and most commands (version, usage, logout, an MCP server before its first tool call) never
// make a request.
#define CURL_DISABLE_TYPECHECK  // its checks are macros over the direct calls this table replaces
#include <curl/curl.h>

#include <type_traits>

#include "core/error.hpp"

namespace tolvex::api {

// The libcurl functions the request layer calls, resolved from one loaded library.
struct CurlLib {
  void* handle = nullptr;  // the dlopen handle; also where libcurl's TLS library is looked up

  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt_ = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo_ = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;

  // curl_easy_setopt with the value kinds libcurl accepts: long, curl_off_t, or a pointer
  // (data or callback). Anything else would be read as the wrong type through the varargs.
  template <class T>
  CURLcode setopt(CURL* curl, CURLoption option, T value) const {
    static_assert(std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> ||
                      std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "libcurl options take a long, a curl_off_t or a pointer");
    return easy_setopt_(curl, option, value);
  }
  template <class T>
  CURLcode getinfo(CURL* curl, CURLINFO info, T* out) const {
    return easy_getinfo_(curl, info, out);
  }
};

// The library's file name as the loader looks it up.
#ifdef __APPLE__
inline constexpr char curl_library_name[] = "libcurl.4.dylib";
#else
inline constexpr char curl_library_name[] = "libcurl.so.4";
#endif

// The oldest libcurl that has every option the request layer relies on (the protocol list as
// text, the pre-request hook).
inline constexpr unsigned oldest_curl_version = 0x075500;  // 7.85.0

// Loads libcurl once per process. Fails with "could not load <name>: <the loader's reason>", or
// names what makes the library unusable.
Result<const CurlLib*> curl_lib();

}  // namespace tolvex::api
