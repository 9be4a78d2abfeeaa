#pragma once
#include <string>

#include "json/reader.hpp"

namespace tolvex::json {

// No white space between tokens; object members in ascending byte order of their keys.
std::string write_compact(const Value& value);
// Appends to out, so a caller can reuse one buffer or add framing around the text.
void write_compact(const Value& value, std::string& out);

// Every element and member on its own line, two spaces per level, ": " after keys; no final
// newline.
std::string write_indented(const Value& value);

}  // namespace tolvex::json
