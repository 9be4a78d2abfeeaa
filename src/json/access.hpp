#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/reader.hpp"

// Reading members of values that come from elsewhere and may have any shape.
namespace tolvex::json {

// The member `key` of `*value` when it is an object that has one; otherwise nullptr (also for a
// null `value`, so that lookups chain).
template <class V>
requires std::is_same_v<std::remove_const_t<V>, Value> V* member(V* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The member's text when it is a string; otherwise nullptr.
inline const std::string* string_member(const Value* value, std::string_view key) {
  const Value* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The member's text when it is a string; otherwise `fallback`.
inline std::string string_or(const Value* value, std::string_view key, std::string_view fallback) {
  const std::string* text = string_member(value, key);
  return text != nullptr ? *text : std::string(fallback);
}

// The value as a signed 64-bit integer when it is a JSON integer in that range; otherwise nullopt
// (also for numbers written with a fraction or exponent, which read as floating point).
inline std::optional<std::int64_t> as_int64(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace tolvex::json
