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
  std::string description;       // e.g. "expected value"
  std::size_t line = 1;          // from 1
  std::size_t column = 0;        // bytes, from 1; 0 at the start of a line
  bool too_many_values = false;  // the document holds more values than it may
  // "<description> at line L column C"
  std::string to_string() const;
};

// Values in one document unless the caller asks for fewer: far above anything the service sends
// (a plate of thousands of tasks), while the costliest document of as many tiny values stays
// small once parsed. A value costs up to some 160 bytes (measured: a one-key object nested in
// another is a map of 48 bytes and a tree node of 80, each with malloc's 16), so 262,144 of them
// take at most about 42 MiB beside the text they came from.
inline constexpr std::size_t default_max_values = 262'144;

// Reads exactly one JSON value, with optional JSON white space around it. Arrays and objects
// nest at most 127 levels deep, and a document holds at most `max_values` values (every array,
// object, string, number and literal counts; object keys do not): past that it fails with
// "more than <max_values> values".
std::expected<Value, ParseError> parse(std::string_view text,
                                       std::size_t max_values = default_max_values);

// About how many bytes of memory `value` holds, itself included: what keeping it costs.
std::size_t footprint(const Value& value);

}  // namespace tolvex::json
