#pragma once
#include <string>
#include <string_view>

namespace tolvex::percent {

// Encodes text as exactly one URL path segment: everything but RFC 3986 unreserved characters is
// percent-encoded, and a segment of only dots has its dots encoded too, so that no later URL
// handling can treat it as "." or "..".
std::string encode_path_segment(std::string_view text);

// Encodes text as one query value (everything but unreserved characters is percent-encoded).
std::string encode_query_value(std::string_view text);

}  // namespace tolvex::percent
