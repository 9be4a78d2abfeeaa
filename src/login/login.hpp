#pragma once
#include <span>
#include <string>

#include "core/error.hpp"

namespace tolvex::login {

// `tolvex login [--report-only]`: browser sign-in, given the arguments after `login`.
Status run_login(std::span<const std::string> args);

}  // namespace tolvex::login
