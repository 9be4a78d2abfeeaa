#pragma once
// Shared helpers for the black-box tests: run the built binary with a controlled environment.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "standin.hpp"

namespace tolvex::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// Under AddressSanitizer a process's memory is not the program's own (shadow memory, a quarantine
// of freed blocks), and its allocator ends the process instead of failing an allocation: tests of
// memory limits skip themselves there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool memory_is_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool memory_is_sanitized = true;
#else
inline constexpr bool memory_is_sanitized = false;
#endif
#else
inline constexpr bool memory_is_sanitized = false;
#endif

inline RunResult run_tolvex(std::vector<std::string> args, Env env = {}, std::string input = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  return run(TOLVEX_BINARY, options);
}

// `tolvex mcp` against `api_url` with the stand-in's workspace token, and HOME when one is given.
inline RunOptions mcp_options(const std::string& api_url, std::chrono::milliseconds timeout,
                              const std::string& home = {}, std::string input = {}) {
  RunOptions options;
  options.args = {"mcp"};
  if (!home.empty()) options.env.emplace_back("HOME", home);
  options.env.emplace_back("TOLVEX_API_URL", api_url);
  options.env.emplace_back("TOLVEX_API_TOKEN", default_workspace_token());
  options.input = std::move(input);
  options.timeout = timeout;
  return options;
}

// One tools/call request line, with its '\n'.
inline std::string tool_call_line(int id, std::string_view name, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

}  // namespace tolvex::testing
