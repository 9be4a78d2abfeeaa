#pragma once
// Shared helpers for the black-box tests: run the built binary with a controlled environment.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binary_under_test.hpp"
#include "process.hpp"
#include "standin.hpp"

namespace tolvex::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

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
inline std::string tool_call_line(const nlohmann::json& id, std::string_view name,
                                  const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

// One ping request line, with its '\n', and the frame that answers it, without.
inline std::string ping(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
}
inline std::string pong(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})";
}

// The line that cancels request `id`, with its '\n'.
inline std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}\n";
}

// The lines of `text` without their '\n'; a last line without one too.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
    lines.emplace_back(text.substr(begin, end - begin));
  }
  if (begin < text.size()) lines.emplace_back(text.substr(begin));
  return lines;
}

}  // namespace tolvex::testing
