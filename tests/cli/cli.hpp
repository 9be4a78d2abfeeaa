#pragma once
// Shared helpers for the black-box tests: run the built binary with a controlled environment.
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"

namespace tolvex::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

inline RunResult run_tolvex(std::vector<std::string> args, Env env = {}, std::string input = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  return run(TOLVEX_BINARY, options);
}

}  // namespace tolvex::testing
