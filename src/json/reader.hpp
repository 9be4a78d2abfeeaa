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

// Reads exactly one JSON value, with optional JSON white space around it. Arrays and objects
// nest at most 127 levels deep.
std::expected<Value, ParseError> parse(std::string_view text);

}  // namespace tolvex::json
