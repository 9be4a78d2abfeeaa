#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvex::json {

using Value = nlohmann::json;

// Where and why a text is not one JSON value.
struct ParseError {
  std::string description;  // e.g. "expected value"
  std::size_t line = 1;     // from 1
  std::size_t column = 0;   // bytes, from 1; 0 at the start of a line
  // "<description> at line L column C"
  std::string to_string() const;
};

// Values in one document unless the caller asks for fewer: far above anything the service sends,
// while a document of tiny values (each some 50 to 150 bytes once parsed, from 2 bytes of text)
// cannot take more than about 150 MiB.
inline constexpr std::size_t default_max_values = 1'048'576;

// Reads exactly one JSON value, with optional JSON white space around it. Arrays and objects
// nest at most 127 levels deep, and a document holds at most `max_values` values (every array,
// object, string, number and literal counts; object keys do not): past that it fails with
// "more than <max_values> values".
std::expected<Value, ParseError> parse(std::string_view text,
                                       std::size_t max_values = default_max_values);

// About how many bytes of memory `value` holds, itself included: what keeping it costs.
std::size_t footprint(const Value& value);

}  // namespace tolvex::json
