#include "core/env.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace tolvex::env {

Result<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fail("environment variable not found");
  if (!text::is_utf8(value)) {
    return fail("environment variable was not valid unicode: " + text::quoted(value));
  }
  return std::string(value);
}

std::optional<std::string> get(const char* name) {
  auto value = var(name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tolvex::env
