#pragma once
// libcurl is opened with dlopen when it is first needed, not linked: mapping and relocating it and
// its ~30 dependencies cost more than everything else tolvex does at start, and most commands
// (version, usage, logout) never make a request. An MCP server opens it on a thread of its own
// as it starts, so that the wait is over by its first tool call.
#define CURL_DISABLE_TYPECHECK  // its checks are macros over the direct calls this table replaces
#include <curl/curl.h>
#if !defined(_WIN32)  // Schannel there, which takes the roots as PEM text
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace tolvex::api {

// On Windows a request's wait is woken by the relay of standard input (core/stdin_relay_win32).
#if defined(_WIN32)
#define TOLVEX_CURL_PLATFORM_FUNCTIONS(X) X(multi_wakeup, curl_multi_wakeup)
#else
#define TOLVEX_CURL_PLATFORM_FUNCTIONS(X)
#endif

// Every function looked up by name, once: X(field, symbol). Each list makes both its table and
// the table's lookup.
#define TOLVEX_CURL_FUNCTIONS(X)                   \
  X(easy_init, curl_easy_init)                     \
  X(global_init, curl_global_init)                 \
  X(easy_cleanup, curl_easy_cleanup)               \
  X(easy_setopt_, curl_easy_setopt)                \
  X(easy_getinfo_, curl_easy_getinfo)              \
  X(easy_strerror, curl_easy_strerror)             \
  X(multi_init, curl_multi_init)                   \
  X(multi_cleanup, curl_multi_cleanup)             \
  X(multi_add_handle, curl_multi_add_handle)       \
  X(multi_remove_handle, curl_multi_remove_handle) \
  X(multi_perform, curl_multi_perform)             \
  X(multi_poll, curl_multi_poll)                   \
  X(multi_strerror, curl_multi_strerror)           \
  TOLVEX_CURL_PLATFORM_FUNCTIONS(X)                \
  X(multi_info_read, curl_multi_info_read)         \
  X(slist_append, curl_slist_append)               \
  X(slist_free_all, curl_slist_free_all)           \
  X(version_info, curl_version_info)

#if defined(_WIN32)
#define TOLVEX_OPENSSL_FUNCTIONS(X)  // Schannel there: OpenSSL never comes in
#else
// What the root-certificate lookup needs from OpenSSL 3, when that is libcurl's TLS library.
#define TOLVEX_OPENSSL_FUNCTIONS(X)                               \
  X(ctx_get_cert_store, SSL_CTX_get_cert_store)                   \
  X(store_add_lookup, X509_STORE_add_lookup)                      \
  X(store_add_cert, X509_STORE_add_cert)                          \
  X(meth_new, X509_LOOKUP_meth_new)                               \
  X(meth_free, X509_LOOKUP_meth_free)                             \
  X(meth_set_get_by_subject, X509_LOOKUP_meth_set_get_by_subject) \
  X(set_method_data, X509_LOOKUP_set_method_data)                 \
  X(get_method_data, X509_LOOKUP_get_method_data)                 \
  X(lookup_get_store, X509_LOOKUP_get_store)                      \
  X(name_hash, X509_NAME_hash_ex)                                 \
  X(name_cmp, X509_NAME_cmp)                                      \
  X(get_subject_name, X509_get_subject_name)                      \
  X(d2i, d2i_X509)                                                \
  X(free, X509_free)                                              \
  X(object_set1, X509_OBJECT_set1_X509)
#endif

#define TOLVEX_DECLARE_FUNCTION(field, symbol) decltype(&::symbol) field = nullptr;

// OpenSSL's functions, taken from the library libcurl itself was loaded with, so that both always
// agree on one OpenSSL.
struct OpenSslLib {
  TOLVEX_OPENSSL_FUNCTIONS(TOLVEX_DECLARE_FUNCTION)
};

// The loaded libcurl: the functions the request layer calls, and its TLS library.
struct CurlLib {
  void* handle = nullptr;  // the dlopen (or LoadLibraryExW) handle
  TOLVEX_CURL_FUNCTIONS(TOLVEX_DECLARE_FUNCTION)
  // The TLS library in use, as libcurl names it: "OpenSSL/3.0.15", "GnuTLS/3.7.9".
  std::string tls_library;
  std::optional<OpenSslLib> openssl;  // when the TLS library is OpenSSL 3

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

#undef TOLVEX_DECLARE_FUNCTION

// The TLS library a libcurl uses, from its version text once it is initialised: a libcurl built
// with several shows them all, those not chosen in parentheses ("(GnuTLS/3.7.9) OpenSSL/3.0.15").
std::string active_tls_library(std::string_view ssl_version);

// Loads libcurl once per process, kept for its life. Fails with "could not load <name>: <the
// loader's reason>", or names what makes the library unusable.
Result<const CurlLib*> curl_lib();

}  // namespace tolvex::api
