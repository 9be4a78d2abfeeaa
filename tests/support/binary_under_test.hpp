#pragma once
// The suites run the binaries of this build, or those of another build of the same sources (the
// portable release build: tests/release/run.sh) without being built again.
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace tolvex::testing {

// `built`, or the file called `name` in the folder TOLVEX_SUITE_BINARIES names when it is set.
inline const char* binary_under_test(const char* name, const char* built) {
  const char* folder = std::getenv("TOLVEX_SUITE_BINARIES");
  if (folder == nullptr || *folder == '\0') return built;
  static std::mutex mutex;
  static std::map<std::string, std::string> paths;  // nodes stay put: their text is handed out
  const std::lock_guard lock(mutex);
  const auto [it, added] = paths.try_emplace(name, std::string(folder) + "/" + name);
  return it->second.c_str();
}

}  // namespace tolvex::testing
