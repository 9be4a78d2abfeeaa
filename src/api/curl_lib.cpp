#include "api/curl_lib.hpp"

#include <dlfcn.h>

#include <string>

namespace tolvex::api {
namespace {

Result<CurlLib> load() {
  const std::string failed = std::string("could not load ") + curl_library_name;
  CurlLib lib;
  lib.handle = ::dlopen(curl_library_name, RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Error(why != nullptr ? why : "unknown loader failure").context(failed));
  }
  std::string missing;
  const auto resolve = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib.handle, name));
    if (slot == nullptr && missing.empty()) missing = name;
  };
  resolve(lib.easy_init, "curl_easy_init");
  resolve(lib.easy_cleanup, "curl_easy_cleanup");
  resolve(lib.easy_setopt_, "curl_easy_setopt");
  resolve(lib.easy_getinfo_, "curl_easy_getinfo");
  resolve(lib.easy_strerror, "curl_easy_strerror");
  resolve(lib.multi_init, "curl_multi_init");
  resolve(lib.multi_cleanup, "curl_multi_cleanup");
  resolve(lib.multi_add_handle, "curl_multi_add_handle");
  resolve(lib.multi_remove_handle, "curl_multi_remove_handle");
  resolve(lib.multi_perform, "curl_multi_perform");
  resolve(lib.multi_poll, "curl_multi_poll");
  resolve(lib.multi_info_read, "curl_multi_info_read");
  resolve(lib.multi_strerror, "curl_multi_strerror");
  resolve(lib.slist_append, "curl_slist_append");
  resolve(lib.slist_free_all, "curl_slist_free_all");
  resolve(lib.url, "curl_url");
  resolve(lib.url_cleanup, "curl_url_cleanup");
  resolve(lib.url_set, "curl_url_set");
  resolve(lib.url_get, "curl_url_get");
  resolve(lib.free, "curl_free");
  resolve(lib.version_info, "curl_version_info");
  if (!missing.empty()) {
    ::dlclose(lib.handle);
    return std::unexpected(Error("it has no " + missing).context(failed));
  }
  // An older library would silently ignore options that keep requests safe.
  const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < oldest_curl_version) {
    const std::string found = info != nullptr ? info->version : "unknown";
    ::dlclose(lib.handle);
    return std::unexpected(Error("version " + found + " is older than 7.85.0").context(failed));
  }
  return lib;
}

}  // namespace

Result<const CurlLib*> curl_lib() {
  // Kept for the life of the process, as a linked library would be; never unloaded.
  static const Result<CurlLib> lib = load();
  if (!lib) return std::unexpected(lib.error());
  return &*lib;
}

}  // namespace tolvex::api
