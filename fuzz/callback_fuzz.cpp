// The sign-in listener's reading of a browser's request line.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "fuzz_check.hpp"
#include "login/callback.hpp"

namespace tolvex::fuzz {
namespace {

bool is_code_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The first two pieces of the line between Unicode white space. Worked out on the line with every
// invalid UTF-8 run replaced by U+FFFD, which is not white space: bytes that are not UTF-8 never
// separate pieces, and never hide the white space after them either.
std::vector<std::string> first_two_pieces(std::string_view line) {
  const std::string valid = text::to_utf8_lossy(line);
  std::vector<std::string> pieces(1);
  bool in_piece = false;
  for (std::size_t i = 0; i < valid.size() && pieces.size() <= 2;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = std::string_view(valid).substr(i, length);
    i += length;
    if (text::trim(character).empty()) {
      if (in_piece) pieces.emplace_back();
      in_piece = false;
    } else {
      pieces.back() += character;
      in_piece = true;
    }
  }
  pieces.resize(2);
  return pieces;
}

// The code the line should give: the first "code=" piece of a "/callback?" target, when it is a
// non-empty run of code characters.
std::optional<std::string> expected_code(std::string_view line) {
  const std::vector<std::string> pieces = first_two_pieces(line);
  std::string_view target = pieces[1];
  if (!target.starts_with("/callback?")) return std::nullopt;
  target.remove_prefix(10);
  for (;;) {
    const std::size_t amp = target.find('&');
    const std::string_view piece = target.substr(0, amp);
    if (piece.starts_with("code=")) {
      const std::string_view code = piece.substr(5);
      if (code.empty() || !std::ranges::all_of(code, is_code_character)) return std::nullopt;
      return std::string(code);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    target.remove_prefix(amp + 1);
  }
}

}  // namespace
}  // namespace tolvex::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvex;
  const std::string_view line = fuzz::as_text(data, size);
  const auto code = login::callback_code(line);
  if (code) {
    fuzz::require(!code->empty() && std::ranges::all_of(*code, fuzz::is_code_character),
                  "a code is a non-empty run of [A-Za-z0-9_-]");
    fuzz::require(line.find("code=" + *code) != std::string_view::npos,
                  "a code is taken from after \"code=\" in the line");
  }
  fuzz::require(code == fuzz::expected_code(line),
                "the code is the first code piece of the second white-space-separated piece");
  return 0;
}
