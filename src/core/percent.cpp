#include "core/percent.hpp"

#include "core/hex.hpp"

namespace tolvex::percent {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// RFC 3986's gen-delims and sub-delims.
bool is_reserved(unsigned char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool begins_escape(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && text[i] == '%' && hex::value(text[i + 1]) >= 0 &&
         hex::value(text[i + 2]) >= 0;
}

}  // namespace

void append_escaped(std::string& out, unsigned char byte) {
  out += '%';
  hex::append(out, byte);
}

std::string encode_query_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (is_unreserved(c) || is_reserved(c) || begins_escape(url, i)) {
      out += url[i];
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::size_t encoded_size(std::string_view text) {
  if (text == "." || text == "..") return 3 * text.size();
  std::size_t size = 0;
  for (const char ch : text) size += is_unreserved(static_cast<unsigned char>(ch)) ? 1 : 3;
  return size;
}

std::string encode_path_segment(std::string_view text) {
  if (text == "." || text == "..") {
    std::string out;
    for (const char ch : text) append_escaped(out, static_cast<unsigned char>(ch));
    return out;
  }
  return encode_query_value(text);
}

}  // namespace tolvex::percent
