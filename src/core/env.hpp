#pragma once
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tolvex::env {

// The variable's value, or why there is none: "environment variable not found", or
// "environment variable was not valid unicode: " and the quoted raw value.
Result<std::string> var(const char* name);

// The value when the variable is set to valid UTF-8; otherwise it counts as unset.
std::optional<std::string> get(const char* name);

}  // namespace tolvex::env
