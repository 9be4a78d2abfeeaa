#include "json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fast_float/fast_float.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tolvex::json {
namespace {

constexpr std::size_t max_depth = 127;

constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_comma_or_bracket = "expected `,` or `]`";
constexpr std::string_view expected_comma_or_brace = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
constexpr std::string_view too_many_values_prefix = "more than ";
constexpr std::string_view too_many_values_suffix = " values";

// Bytes a string can copy as they are: printable ASCII other than `"` and `\`. Everything else
// (controls, quote, backslash, non-ASCII) leaves the fast scan.
constexpr std::array<bool, 256> plain_string_byte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
using text::is_digit;

class Parser {
 public:
  Parser(std::string_view text, std::size_t max_values)
      : text_(text), max_values_(max_values), values_left_(max_values) {}

  bool parse_document(Value& out) {
    if (!parse_value(out)) return false;
    skip_space();
    if (pos_ != text_.size()) return fail_at(pos_, trailing_characters);
    return true;
  }

  ParseError error() const {
    // Positions are only worked out on failure, so the happy path never counts lines.
    ParseError error{std::string(fault_), 1, 0, !too_many_values_.empty()};
    const std::string_view seen = text_.substr(0, fault_end_);
    std::size_t line_start = 0;
    for (std::size_t i = seen.find('\n'); i != std::string_view::npos; i = seen.find('\n', i + 1)) {
      ++error.line;
      line_start = i + 1;
    }
    error.column = fault_end_ - line_start;
    return error;
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  // A fault at the byte with index i; the position counts the bytes up to and including it.
  bool fail_at(std::size_t i, std::string_view description) {
    fault_ = description;
    fault_end_ = i + 1;
    return false;
  }

  // A fault because the text ended; the position counts the whole text.
  bool fail_at_end(std::string_view description) {
    fault_ = description;
    fault_end_ = text_.size();
    return false;
  }

  bool parse_value(Value& out) {
    skip_space();
    if (at_end()) return fail_at_end(eof_value);
    // Counted before anything is made, so a refused document never holds more than its budget.
    if (values_left_ == 0) {
      too_many_values_ = std::string(too_many_values_prefix) + std::to_string(max_values_) +
                         std::string(too_many_values_suffix);
      return fail_at(pos_, too_many_values_);
    }
    --values_left_;
    switch (peek()) {
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      case '"': {
        out = Value::value_t::string;
        return parse_string(*out.get_ptr<Value::string_t*>());
      }
      case 'n':
        out = nullptr;
        return parse_ident("null");
      case 't':
        out = true;
        return parse_ident("true");
      case 'f':
        out = false;
        return parse_ident("false");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(out);
      default:
        return fail_at(pos_, expected_value);
    }
  }

  bool parse_ident(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      const std::size_t i = pos_ + k;
      if (i == text_.size()) return fail_at_end(eof_value);
      if (text_[i] != word[k]) return fail_at(i, expected_ident);
    }
    pos_ += word.size();
    return true;
  }

  bool enter_container() {
    // Refuse before looking inside, which also bounds this parser's own recursion.
    if (depth_ == max_depth) return fail_at(pos_, recursion_limit);
    ++depth_;
    ++pos_;
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter_container()) return false;
    out = Value::value_t::array;
    auto& elements = *out.get_ptr<Value::array_t*>();
    skip_space();
    if (at_end()) return fail_at_end(eof_list);
    if (peek() != ']') {
      for (;;) {
        if (!parse_value(elements.emplace_back())) return false;
        skip_space();
        if (at_end()) return fail_at_end(eof_list);
        if (peek() == ']') break;
        if (peek() != ',') return fail_at(pos_, expected_comma_or_bracket);
        ++pos_;
        skip_space();
        if (at_end()) return fail_at_end(eof_value);
        if (peek() == ']') return fail_at(pos_, trailing_comma);
      }
    }
    ++pos_;
    --depth_;
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter_container()) return false;
    out = Value::value_t::object;
    auto& members = *out.get_ptr<Value::object_t*>();
    skip_space();
    if (at_end()) return fail_at_end(eof_object);
    if (peek() != '}') {
      std::string key;
      for (;;) {
        if (peek() != '"') return fail_at(pos_, key_must_be_string);
        key.clear();
        if (!parse_string(key)) return false;
        skip_space();
        if (at_end()) return fail_at_end(eof_object);
        if (peek() != ':') return fail_at(pos_, expected_colon);
        ++pos_;
        // A repeated key keeps its slot; parse_value overwrites it, so the last one wins.
        if (!parse_value(members.try_emplace(std::move(key)).first->second)) return false;
        skip_space();
        if (at_end()) return fail_at_end(eof_object);
        if (peek() == '}') break;
        if (peek() != ',') return fail_at(pos_, expected_comma_or_brace);
        ++pos_;
        skip_space();
        if (at_end()) return fail_at_end(eof_value);
        if (peek() == '}') return fail_at(pos_, trailing_comma);
      }
    }
    ++pos_;
    --depth_;
    return true;
  }

  // pos_ is at the opening quote. Appends the unescaped contents to out in runs.
  bool parse_string(std::string& out) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    std::size_t i = pos_ + 1;
    std::size_t run = i;
    for (;;) {
      while (i < size && plain_string_byte[static_cast<unsigned char>(data[i])]) ++i;
      if (i == size) return fail_at_end(eof_string);
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"') {
        out.append(data + run, i - run);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        out.append(data + run, i - run);
        if (!parse_escape(i, out)) return false;
        run = i;
        continue;
      }
      if (c < 0x20) return fail_at(i, control_character);
      // Non-ASCII stays in the run once it is known to be well-formed, so the value is valid
      // UTF-8 whatever the input was.
      const utf8::Sequence sequence = utf8::sequence_at(text_, i);
      if (!sequence.valid) return fail_at(i, invalid_code_point);
      i += sequence.length;
    }
  }

  // i is at a backslash inside a string; on success it is moved past the escape.
  bool parse_escape(std::size_t& i, std::string& out) {
    const std::size_t size = text_.size();
    if (i + 1 == size) return fail_at_end(eof_string);
    char simple = 0;
    switch (text_[i + 1]) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return fail_at(i + 1, invalid_escape);
    }
    if (simple != 0) {
      out += simple;
      i += 2;
      return true;
    }
    std::uint32_t unit = 0;
    if (!read_hex4(i + 2, unit)) return false;
    i += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(i - 1, lone_surrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i == size) return fail_at_end(eof_string);
      if (text_[i] != '\\') return fail_at(i, end_of_hex_escape);
      if (i + 1 == size) return fail_at_end(eof_string);
      if (text_[i + 1] != 'u') return fail_at(i + 1, end_of_hex_escape);
      std::uint32_t trail = 0;
      if (!read_hex4(i + 2, trail)) return false;
      i += 6;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(i - 1, lone_surrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    utf8::append(out, unit);
    return true;
  }

  // The four bytes from index i as hex digits. A bad digit is reported at the fourth byte.
  bool read_hex4(std::size_t i, std::uint32_t& unit) {
    if (text_.size() - i < 4) return fail_at_end(eof_string);
    unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex::value(text_[i + k]);
      if (digit < 0) return fail_at(i + 3, invalid_escape);
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool parse_number(Value& out) {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    const bool negative = data[i] == '-';
    if (negative) {
      ++i;
      if (i == size) return fail_at_end(eof_value);
      if (!is_digit(data[i])) return fail_at(i, invalid_number);
    }
    // The power of ten of the first significant digit, to tell overflow from underflow when
    // the conversion reports a range error.
    bool significant = false;
    std::int64_t lead_power = 0;
    if (data[i] == '0') {
      ++i;
      if (i < size && is_digit(data[i])) return fail_at(i, invalid_number);
    } else {
      const std::size_t first = i;
      while (i < size && is_digit(data[i])) ++i;
      significant = true;
      lead_power = static_cast<std::int64_t>(i - first) - 1;
    }
    bool integer = true;
    if (i < size && data[i] == '.') {
      integer = false;
      ++i;
      if (i == size) return fail_at_end(eof_value);
      if (!is_digit(data[i])) return fail_at(i, invalid_number);
      const std::size_t first = i;
      for (; i < size && is_digit(data[i]); ++i) {
        if (!significant && data[i] != '0') {
          significant = true;
          lead_power = -static_cast<std::int64_t>(i - first) - 1;
        }
      }
    }
    if (i < size && (data[i] == 'e' || data[i] == 'E')) {
      integer = false;
      ++i;
      bool exponent_negative = false;
      if (i < size && (data[i] == '+' || data[i] == '-')) {
        exponent_negative = data[i] == '-';
        ++i;
      }
      if (i == size) return fail_at_end(eof_value);
      if (!is_digit(data[i])) return fail_at(i, invalid_number);
      // Saturates far beyond any exponent a double can use; the text itself can't be that long.
      constexpr std::int64_t exponent_cap = std::int64_t{1} << 50;
      std::int64_t exponent = 0;
      for (; i < size && is_digit(data[i]); ++i) {
        if (exponent < exponent_cap) exponent = exponent * 10 + (data[i] - '0');
        if (exponent > 2147483647 && significant && !exponent_negative) {
          return fail_at(i, out_of_range);
        }
      }
      lead_power += exponent_negative ? -exponent : exponent;
    }
    pos_ = i;
    const char* const first = data + start;
    const char* const last = data + i;

    if (integer) {
      if (!negative) {
        std::uint64_t u = 0;
        if (auto [ptr, ec] = std::from_chars(first, last, u); ec == std::errc{} && ptr == last) {
          out = u;
          return true;
        }
      } else if (i - start != 2 || data[start + 1] != '0') {  // "-0" is a double
        std::int64_t s = 0;
        if (auto [ptr, ec] = std::from_chars(first, last, s); ec == std::errc{} && ptr == last) {
          out = s;
          return true;
        }
      }
    }

    // fast_float rather than std::from_chars: libc++ has no floating-point from_chars before
    // version 20, and standard libraries that do have it build on the same algorithm.
    double d = 0;
    const auto [ptr, ec] = fast_float::from_chars(first, last, d);
    if ((ec != std::errc{} && ec != std::errc::result_out_of_range) || ptr != last) {
      return fail_at(start, invalid_number);  // not reached: the grammar was checked above
    }
    // Past either end of the range older versions give infinity or zero without an error, newer
    // ones report it; the power of the first significant digit tells the two ends apart.
    if (ec == std::errc::result_out_of_range || std::isinf(d)) {
      if (significant && lead_power > 0) return fail_at(i - 1, out_of_range);
      d = negative ? -0.0 : 0.0;
    }
    out = d;
    return true;
  }

  std::string_view text_;
  std::size_t max_values_;
  std::size_t values_left_;
  std::string too_many_values_;  // the description fault_ names once the budget is spent
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::string_view fault_;
  std::size_t fault_end_ = 0;
};

}  // namespace

std::string ParseError::to_string() const {
  std::string text = description;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(column);
  return text;
}

std::expected<Value, ParseError> parse(std::string_view text, std::size_t max_values) {
  Parser parser(text, max_values);
  Value value;
  if (!parser.parse_document(value)) return std::unexpected(parser.error());
  return value;
}

std::size_t footprint(const Value& value) {
  // What the standard library and malloc (16 bytes a block) add to each kind of value.
  constexpr std::size_t block = 16;
  constexpr std::size_t short_string = 15;  // held inside std::string itself
  const auto text = [](const std::string& s) {
    return sizeof(std::string) + (s.capacity() > short_string ? s.capacity() + 1 + block : 0);
  };
  std::size_t bytes = sizeof(Value);
  switch (value.type()) {
    case Value::value_t::string:
      bytes += block + text(value.get_ref<const std::string&>());
      break;
    case Value::value_t::array: {
      const auto& elements = value.get_ref<const Value::array_t&>();
      bytes += block + sizeof(Value::array_t) + block +
               (elements.capacity() - elements.size()) * sizeof(Value);
      for (const Value& element : elements) bytes += footprint(element);
      break;
    }
    case Value::value_t::object: {
      // A tree node: three pointers and a colour beside the key and the value.
      constexpr std::size_t node = 4 * sizeof(void*) + block;
      bytes += block + sizeof(Value::object_t);
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        bytes += node + text(key) + footprint(member);
      }
      break;
    }
    case Value::value_t::binary:
      bytes += block + sizeof(Value::binary_t) + value.get_binary().capacity();
      break;
    default:
      break;
  }
  return bytes;
}

}  // namespace tolvex::json
