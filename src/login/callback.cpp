#include "login/callback.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tolvex::login {
namespace {

constexpr std::string_view callback_prefix = "/callback?";
constexpr std::string_view code_prefix = "code=";

constexpr std::string_view signed_in_page =
    "<!doctype html><meta charset=\"utf-8\"><title>Tolvex</title><body "
    "style=\"font-family:system-ui;display:grid;place-items:center;height:100vh;margin:0\"><div "
    "style=\"text-align:center\"><h1>You're signed in</h1><p>Return to your terminal — you can "
    "close this tab.</p></div>";
constexpr std::string_view not_found_body = "not found";

// The next piece of `rest` between Unicode white space, consumed from `rest`; empty at the end.
std::string_view next_piece(std::string_view& rest) {
  std::size_t begin = 0;
  while (begin < rest.size()) {
    const std::size_t space = text::white_space_at(rest, begin);
    if (space == 0) break;
    begin += space;
  }
  std::size_t end = begin;
  while (end < rest.size() && text::white_space_at(rest, end) == 0) {
    // A broken sequence counts as its lead byte alone, so it cannot swallow white space after it.
    const utf8::Sequence character = utf8::sequence_at(rest, end);
    end += character.valid ? character.length : 1;
  }
  const std::string_view piece = rest.substr(begin, end - begin);
  rest.remove_prefix(end);
  return piece;
}

bool is_code_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> callback_code(std::string_view request_line) {
  std::string_view rest = request_line;
  next_piece(rest);  // the method does not matter
  std::string_view query = next_piece(rest);
  if (!query.starts_with(callback_prefix)) return std::nullopt;
  query.remove_prefix(callback_prefix.size());
  // Only the first code piece counts, even when a later one would be valid.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(code_prefix)) {
      const std::string_view code = piece.substr(code_prefix.size());
      if (code.empty() || !std::ranges::all_of(code, is_code_character)) return std::nullopt;
      return std::string(code);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string callback_answer(bool accepted) {
  const std::string_view status = accepted ? "200 OK" : "404 Not Found";
  const std::string_view body = accepted ? signed_in_page : not_found_body;
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

}  // namespace tolvex::login
