#pragma once
#include <span>
#include <string>

#include "core/error.hpp"

namespace tolvex::login {

// `tolvex login [--report-only]`: browser sign-in, given the arguments after `login`.
Status run_login(std::span<const std::string> args);

// `tolvex logout`: removes the stored token. The service is not told: the token stays valid until
// it is revoked, which is what the second line printed says.
Status run_logout();

}  // namespace tolvex::login
