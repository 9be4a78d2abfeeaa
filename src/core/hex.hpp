#pragma once
#include <string>

// Hexadecimal digits, written and read, for every escape form (percent-encoding, JSON's \u00XX,
// the \xHH of quoted paths, JSON's \uXXXX read back).
namespace tolvex::hex {

enum class Case { upper, lower };

// Appends `byte` as two hexadecimal digits.
inline void append(std::string& out, unsigned char byte, Case letters = Case::upper) {
  const char* digits = letters == Case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const char pair[] = {digits[byte >> 4], digits[byte & 0xF]};
  out.append(pair, 2);
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tolvex::hex
