#include "api/curl_lib.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "api/preload.hpp"

#include "api/library.hpp"

namespace tolvex::api {

namespace {

// The oldest libcurl that has everything the request layer relies on: the pre-request hook that
// keeps a request from being sent twice (7.80). The roots as blobs (7.77) and the multi wait and
// wake-up (7.66, 7.68) are older; the protocol list as text (7.85) has the older bit mask
// beside it.
constexpr unsigned oldest_curl_version = 0x075000;  // 7.80.0

std::string version_text(unsigned version) {
  return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
         std::to_string(version & 0xFF);
}

// Fills function slots from one loaded library by name, and remembers the first it lacks.
class SymbolLookup {
 public:
  explicit SymbolLookup(void* library) : library_(library) {}
  template <class Function>
  void operator()(Function& slot, const char* name) {
    slot = reinterpret_cast<Function>(library_symbol(library_, name));
    if (slot == nullptr && missing_ == nullptr) missing_ = name;
  }
  const char* missing() const { return missing_; }

 private:
  void* library_;
  const char* missing_ = nullptr;
};

#define TOLVEX_LOOK_UP(field, symbol) lookup(table.field, #symbol);

std::optional<OpenSslLib> load_openssl(void* library, std::string_view tls_library) {
  if (!tls_library.starts_with("OpenSSL/3")) return std::nullopt;
  OpenSslLib table;
  SymbolLookup lookup(library);
  TOLVEX_OPENSSL_FUNCTIONS(TOLVEX_LOOK_UP)
  if (lookup.missing() != nullptr) return std::nullopt;
  return table;
}

Result<CurlLib> load() {
  TOLVEX_TRY_ASSIGN(const OpenedLibrary opened, open_curl_library());
  const std::string failed = "could not load " + opened.name;
  CurlLib table;
  table.handle = opened.handle;
  SymbolLookup lookup(table.handle);
  TOLVEX_CURL_FUNCTIONS(TOLVEX_LOOK_UP)
  if (lookup.missing() != nullptr) {
    close_library(table.handle);
    return std::unexpected(Error(std::string("it has no ") + lookup.missing()).context(failed));
  }
  // An older library would silently ignore options that keep requests safe.
  const curl_version_info_data* info = table.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < oldest_curl_version) {
    const std::string found = info != nullptr ? info->version : "unknown";
    close_library(table.handle);
    return std::unexpected(
        Error("version " + found + " is older than " + version_text(oldest_curl_version))
            .context(failed));
  }
  // A libcurl with several TLS libraries picks one as it is initialised (CURL_SSL_BACKEND may
  // choose), and only then names it; read before, the name may be another's.
  if (table.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    close_library(table.handle);
    return std::unexpected(Error("it could not be initialised").context(failed));
  }
  info = table.version_info(CURLVERSION_NOW);
  table.tls_library = active_tls_library(info->ssl_version != nullptr ? info->ssl_version : "");
  table.openssl = load_openssl(table.handle, table.tls_library);
  return table;
}

#undef TOLVEX_LOOK_UP

std::atomic<bool> preloading{false};

}  // namespace

std::string active_tls_library(std::string_view ssl_version) {
  while (!ssl_version.empty()) {
    const std::size_t space = ssl_version.find(' ');
    const std::string_view word = ssl_version.substr(0, space);
    if (!word.empty() && !word.starts_with('(')) return std::string(word);
    if (space == std::string_view::npos) break;
    ssl_version.remove_prefix(space + 1);
  }
  return "";
}

void keep_keychain_trust_out() {
#ifdef __APPLE__
  ::setenv("OPENSSL_X509_TEA_DISABLE", "1", 1);
#endif
}

Result<const CurlLib*> curl_lib() {
  static const Result<CurlLib> lib = load();
  if (!lib) return std::unexpected(lib.error());
  return &*lib;
}

}  // namespace tolvex::api

namespace tolvex::api {

bool preload() {
  preloading = true;
  try {
    std::thread([] {
      try {
        (void)curl_lib();
      } catch (...) {
        // Out of memory while loading: the first request tries again and reports it.
      }
      preloading = false;
    }).detach();
    return true;
  } catch (const std::system_error&) {
    preloading = false;
    return false;
  }
}

bool preload_running() {
  return preloading;
}

}  // namespace tolvex::api
