#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The one UTF-8 decoder. Validity is a security boundary (text from outside reaches JSON bodies,
// the terminal and the sign-in listener), so every reader of UTF-8 steps through it here.
namespace tolvex::utf8 {

// What starts at one position of a byte string: a well-formed sequence, or else the maximal
// ill-formed subpart there (the bytes that one U+FFFD stands for, following Unicode's practice).
struct Sequence {
  std::size_t length;  // 1 to 4
  bool valid;
};

// The sequence at text[i]; i must be inside text. Forced inline: the JSON reader calls it for every
// non-ASCII character, and as an outlined call it cost that reader about 10% more instructions.
[[gnu::always_inline]] constexpr Sequence sequence_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  const auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const std::size_t available = text.size() - i;
  if (available >= length) {  // the common case, checked straight through
    if (byte(1) < low || byte(1) > high) return {1, false};
    if (length > 2 && !continuation(2)) return {2, false};
    if (length > 3 && !continuation(3)) return {3, false};
    return {length, true};
  }
  // Cut off by the end of the text: ill-formed as far as its bytes still fit.
  std::size_t k = 1;
  if (k < available && byte(1) >= low && byte(1) <= high) {
    for (k = 2; k < available && continuation(k); ++k) {
    }
  }
  return {k, false};
}

// The code point of the well-formed sequence of `length` bytes at text[i].
char32_t decode(std::string_view text, std::size_t i, std::size_t length);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append(std::string& out, char32_t code_point);

}  // namespace tolvex::utf8
