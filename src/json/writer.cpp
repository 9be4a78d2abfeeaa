#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/hex.hpp"

namespace tolvex::json {
namespace {

// For each byte: 0 when it is written as it is, else the letter after the backslash ('u' for
// the \u00XX form).
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

void write_string(std::string_view text, std::string& out) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char letter = kEscapeLetter[c];
    if (letter == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (letter == 'u') {
      out += "\\u00";
      hex::append(out, c, hex::Case::lower);
    } else {
      const char escape[] = {'\\', letter};
      out.append(escape, sizeof escape);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e±XX, then laid out again by the size of
  // the exponent.
  char buffer[40];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr);
  std::size_t i = 0;
  if (text[i] == '-') {
    out += '-';
    ++i;
  }
  const std::size_t e = text.find('e', i);
  char digits[20];
  std::size_t n = 0;
  for (; i < e; ++i) {
    if (text[i] != '.') digits[n++] = text[i];
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  if (exponent >= 0 && exponent <= 15) {
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (n <= integer_digits) {
      out.append(digits, n);
      out.append(integer_digits - n, '0');
      out += ".0";
    } else {
      out.append(digits, integer_digits);
      out += '.';
      out.append(digits + integer_digits, n - integer_digits);
    }
  } else if (exponent >= -5 && exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    write_integer(exponent < 0 ? -exponent : exponent, out);
  }
}

void write_scalar(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::value_t::string:
      write_string(*value.get_ptr<const Value::string_t*>(), out);
      break;
    case Value::value_t::boolean:
      out += *value.get_ptr<const Value::boolean_t*>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      write_integer(*value.get_ptr<const Value::number_integer_t*>(), out);
      break;
    case Value::value_t::number_unsigned:
      write_integer(*value.get_ptr<const Value::number_unsigned_t*>(), out);
      break;
    case Value::value_t::number_float:
      write_double(*value.get_ptr<const Value::number_float_t*>(), out);
      break;
    default:  // null; discarded and binary values have no JSON form
      out += "null";
      break;
  }
}

void write_compact_to(const Value& value, std::string& out) {
  if (const auto* elements = value.get_ptr<const Value::array_t*>()) {
    out += '[';
    bool first = true;
    for (const Value& element : *elements) {
      if (!first) out += ',';
      first = false;
      write_compact_to(element, out);
    }
    out += ']';
  } else if (const auto* members = value.get_ptr<const Value::object_t*>()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) out += ',';
      first = false;
      write_string(key, out);
      out += ':';
      write_compact_to(member, out);
    }
    out += '}';
  } else {
    write_scalar(value, out);
  }
}

void new_line(std::size_t level, std::string& out) {
  out += '\n';
  out.append(2 * level, ' ');
}

void write_indented_to(const Value& value, std::size_t level, std::string& out) {
  if (const auto* elements = value.get_ptr<const Value::array_t*>()) {
    if (elements->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const Value& element : *elements) {
      if (!first) out += ',';
      first = false;
      new_line(level + 1, out);
      write_indented_to(element, level + 1, out);
    }
    new_line(level, out);
    out += ']';
  } else if (const auto* members = value.get_ptr<const Value::object_t*>()) {
    if (members->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : *members) {
      if (!first) out += ',';
      first = false;
      new_line(level + 1, out);
      write_string(key, out);
      out += ": ";
      write_indented_to(member, level + 1, out);
    }
    new_line(level, out);
    out += '}';
  } else {
    write_scalar(value, out);
  }
}

}  // namespace

std::string write_compact(const Value& value) {
  std::string out;
  write_compact_to(value, out);
  return out;
}

void write_compact(const Value& value, std::string& out) {
  write_compact_to(value, out);
}

std::string write_indented(const Value& value) {
  std::string out;
  write_indented_to(value, 0, out);
  return out;
}

}  // namespace tolvex::json
