// A libcurl.so.4 that is the system's libcurl (TOLVEX_TEST_REAL_CURL, its path), changed as the
// test asks, each variable unset leaving that call alone:
//   TOLVEX_TEST_REFUSED_OPTION=N,…  curl_easy_setopt refuses these options (their numbers) with
//                                   CURLE_NOT_BUILT_IN, as a libcurl built without them would
//   TOLVEX_TEST_UNKNOWN_OPTION=N,…  … with CURLE_UNKNOWN_OPTION, as an older libcurl would
//   TOLVEX_TEST_CURL_VERSION=X.Y.Z  curl_version_info reports this version
//   TOLVEX_TEST_SETOPT_LOG=FILE     each option set with a number is appended: "option value"
//   TOLVEX_TEST_MULTI_POLL_FAILS    curl_multi_poll fails (CURLM_INTERNAL_ERROR) without waiting
// OpenSSL's functions are found through this library's own dependencies, as through libcurl's.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void* real_library() {
  static void* const library = [] {
    const char* path = std::getenv("TOLVEX_TEST_REAL_CURL");
    void* opened = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (opened == nullptr) {
      std::fprintf(stderr, "refusing_curl: cannot open the real libcurl (%s)\n",
                   path != nullptr ? ::dlerror() : "TOLVEX_TEST_REAL_CURL is not set");
      std::abort();
    }
    return opened;
  }();
  return library;
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(real_library(), name));
}

#define TOLVEX_REAL(name) real<decltype(&::name)>(#name)

// Whether `option` is in the comma-separated list of numbers in `variable`.
bool listed(const char* variable, CURLoption option) {
  const char* list = std::getenv(variable);
  while (list != nullptr && *list != '\0') {
    char* end = nullptr;
    if (std::strtol(list, &end, 10) == static_cast<long>(option)) return true;
    if (end == list) return false;
    list = *end == ',' ? end + 1 : end;
  }
  return false;
}

void log_option(CURLoption option, void* value) {
  const char* path = std::getenv("TOLVEX_TEST_SETOPT_LOG");
  if (path == nullptr || option >= CURLOPTTYPE_OBJECTPOINT) return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%d %ld\n", static_cast<int>(option), reinterpret_cast<long>(value));
    std::fclose(log);
  }
}

}  // namespace

extern "C" {

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // Every option value is a long, a curl_off_t or a pointer: one 64-bit word on the platforms
  // the tests run on, passed on as it came.
  va_list arguments;
  va_start(arguments, option);
  void* value = va_arg(arguments, void*);
  va_end(arguments);
  if (listed("TOLVEX_TEST_REFUSED_OPTION", option)) return CURLE_NOT_BUILT_IN;
  if (listed("TOLVEX_TEST_UNKNOWN_OPTION", option)) return CURLE_UNKNOWN_OPTION;
  log_option(option, value);
  return TOLVEX_REAL(curl_easy_setopt)(curl, option, value);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list arguments;
  va_start(arguments, info);
  void* out = va_arg(arguments, void*);
  va_end(arguments);
  return TOLVEX_REAL(curl_easy_getinfo)(curl, info, out);
}

CURLcode curl_global_init(long flags) {
  return TOLVEX_REAL(curl_global_init)(flags);
}
CURL* curl_easy_init() {
  return TOLVEX_REAL(curl_easy_init)();
}
void curl_easy_cleanup(CURL* curl) {
  TOLVEX_REAL(curl_easy_cleanup)(curl);
}
const char* curl_easy_strerror(CURLcode code) {
  return TOLVEX_REAL(curl_easy_strerror)(code);
}
CURLM* curl_multi_init() {
  return TOLVEX_REAL(curl_multi_init)();
}
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return TOLVEX_REAL(curl_multi_cleanup)(multi);
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return TOLVEX_REAL(curl_multi_add_handle)(multi, curl);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return TOLVEX_REAL(curl_multi_remove_handle)(multi, curl);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return TOLVEX_REAL(curl_multi_perform)(multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned count, int timeout_ms,
                          int* ready) {
  if (std::getenv("TOLVEX_TEST_MULTI_POLL_FAILS") != nullptr) return CURLM_INTERNAL_ERROR;
  return TOLVEX_REAL(curl_multi_poll)(multi, extra, count, timeout_ms, ready);
}
const char* curl_multi_strerror(CURLMcode code) {
  return TOLVEX_REAL(curl_multi_strerror)(code);
}
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return TOLVEX_REAL(curl_multi_info_read)(multi, queued);
}
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return TOLVEX_REAL(curl_slist_append)(list, text);
}
void curl_slist_free_all(curl_slist* list) {
  TOLVEX_REAL(curl_slist_free_all)(list);
}
curl_version_info_data* curl_version_info(CURLversion age) {
  curl_version_info_data* info = TOLVEX_REAL(curl_version_info)(age);
  const char* version = std::getenv("TOLVEX_TEST_CURL_VERSION");
  if (info == nullptr || version == nullptr) return info;
  // A copy per call: the real one changes as libcurl is initialised (its TLS library's name).
  static thread_local curl_version_info_data changed;
  changed = *info;
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(version, "%u.%u.%u", &major, &minor, &patch);
  changed.version = version;
  changed.version_num = (major << 16) | (minor << 8) | patch;
  return &changed;
}

}  // extern "C"
