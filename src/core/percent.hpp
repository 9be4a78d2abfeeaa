#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::percent {

// Encodes text as exactly one URL path segment: everything but RFC 3986 unreserved characters is
// percent-encoded, and the segments "." and ".." have their dots encoded too, so that no later URL
// handling can treat them as the current or parent folder. Other runs of dots stay as they are.
std::string encode_path_segment(std::string_view text);

// Encodes text as one query value (everything but unreserved characters is percent-encoded).
std::string encode_query_value(std::string_view text);

// Makes `url` hold only what RFC 3986 allows in a URL: every other byte (space, '"', '<', '>',
// '\', '^', '`', '{', '|', '}', controls, bytes past ASCII) is percent-encoded, and so is a '%'
// that does not begin an escape. Reserved characters and escapes stay as they are, so a valid URL
// comes back unchanged; with no space or double quote left, it is one word on a command line.
std::string encode_url(std::string_view url);

// How long encode_path_segment's text would be, without making it.
std::size_t encoded_size(std::string_view text);

// Appends one byte as '%' and two upper-case hexadecimal digits.
void append_escaped(std::string& out, unsigned char byte);

}  // namespace tolvex::percent
