#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "json/writer.hpp"
#include "json_vectors.hpp"

namespace tolvex::json {
namespace {

const std::string data_dir = TOLVEX_TEST_DATA_DIR;

using vectors::decode_cell;
using vectors::read_file;

struct Row {
  std::size_t line = 0;  // in the TSV file, for failure messages
  std::vector<std::string> cells;
};

// Rows after the header, cells split on TAB and not decoded.
std::vector<Row> read_tsv(const std::string& path) {
  std::vector<Row> rows;
  std::istringstream in(read_file(path));
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (number == 1) continue;
    Row row{number, {}};
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      row.cells.push_back(line.substr(start, tab - start));
    }
    row.cells.push_back(line.substr(start));
    rows.push_back(std::move(row));
  }
  return rows;
}

// What the reader makes of a text, in the vectors' terms: the compact form or the error text.
std::string outcome(std::string_view text) {
  const auto value = parse(text);
  return value ? "ok " + write_compact(*value) : "error " + value.error().to_string();
}

TEST(JsonReaderVectors, ReaderTsv) {
  const auto rows = read_tsv(data_dir + "/json-vectors/reader.tsv");
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    ASSERT_EQ(row.cells.size(), 3u) << "reader.tsv line " << row.line;
    const std::string input = decode_cell(row.cells[0]);
    EXPECT_EQ(outcome(input), row.cells[1] + " " + decode_cell(row.cells[2]))
        << "reader.tsv line " << row.line << ", input " << text::quoted(input);
  }
}

TEST(JsonReaderVectors, SuiteFiles) {
  const auto rows = read_tsv(data_dir + "/json-suite/expected.tsv");
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    ASSERT_EQ(row.cells.size(), 3u) << "expected.tsv line " << row.line;
    const std::string& name = row.cells[0];
    const std::string& verdict = row.cells[1];
    const std::string bytes = read_file(data_dir + "/json-suite/" + name);
    if (verdict == "not-utf8") {
      EXPECT_FALSE(text::is_utf8(bytes)) << name;
      EXPECT_FALSE(parse(bytes).has_value()) << name;
    } else {
      EXPECT_EQ(outcome(bytes), verdict + " " + decode_cell(row.cells[2])) << name;
    }
  }
}

// Every value the vectors read back must survive writing and reading again unchanged, in both
// forms; comparing the written texts as well catches what Value's == forgives (1 == 1.0,
// -0.0 == 0.0).
TEST(JsonReader, WrittenValuesReadBackUnchanged) {
  std::vector<std::string> inputs;
  for (const Row& row : read_tsv(data_dir + "/json-vectors/reader.tsv")) {
    if (row.cells.at(1) == "ok") inputs.push_back(decode_cell(row.cells[0]));
  }
  for (const Row& row : read_tsv(data_dir + "/json-vectors/writer.tsv")) {
    inputs.push_back(decode_cell(row.cells.at(0)));
  }
  for (const Row& row : read_tsv(data_dir + "/json-suite/expected.tsv")) {
    if (row.cells.at(1) == "ok")
      inputs.push_back(read_file(data_dir + "/json-suite/" + row.cells[0]));
  }
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs) {
    const auto value = parse(input);
    ASSERT_TRUE(value.has_value()) << text::quoted(input);
    const std::string compact = write_compact(*value);
    for (const std::string& written : {compact, write_indented(*value)}) {
      const auto again = parse(written);
      ASSERT_TRUE(again.has_value()) << text::quoted(written);
      EXPECT_EQ(*again, *value) << text::quoted(written);
      EXPECT_EQ(write_compact(*again), compact) << text::quoted(written);
    }
  }
}

TEST(JsonReader, NumberTypes) {
  using enum Value::value_t;
  const struct {
    std::string_view text;
    Value::value_t type;
  } cases[] = {
      {"0", number_unsigned},
      {"18446744073709551615", number_unsigned},
      {"9223372036854775808", number_unsigned},
      {"-1", number_integer},
      {"-9223372036854775808", number_integer},
      {"-0", number_float},
      {"18446744073709551616", number_float},
      {"-9223372036854775809", number_float},
      {"1.0", number_float},
      {"1e2", number_float},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
}

// Numbers whose fate depends on how overflow, underflow and huge exponents are told apart.
TEST(JsonReader, NumberRangeEdges) {
  const std::string zeros(400, '0');
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // The exponent passes 2147483647 at its 10th digit, one before the last byte.
      {"1e30000000000", "error number out of range at line 1 column 12"},
      {"-1e+30000000000", "error number out of range at line 1 column 14"},
      {"0.001e30000000000", "error number out of range at line 1 column 16"},
      {"1e2147483647", "error number out of range at line 1 column 12"},
      // Zero digits or a negative exponent: no fault however long the exponent.
      {"0.000e30000000000", "ok 0.0"},
      {"-0e99999999999999999999", "ok -0.0"},
      {"1e-30000000000", "ok 0.0"},
      {"-1e-30000000000", "ok -0.0"},
      // A range error from a long digit run must be sorted by the digits' scale, not by the
      // exponent's sign.
      {"0." + zeros + "1", "ok 0.0"},
      {"-0." + zeros + "1e-5", "ok -0.0"},
      {"0." + zeros + "1e400", "ok 0.1"},
      {"1" + zeros + "e-100", "ok 1e+300"},
      {"1" + zeros + "e-1", "error number out of range at line 1 column 404"},
      {"2.4703282292062328e-324", "ok 5e-324"},
      {"2.4703282292062327e-324", "ok 0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Bodies from the network may hold bytes that are not UTF-8. In a string they are refused at
// their first byte so a value never holds them; elsewhere they are ordinary faults.
TEST(JsonReader, InvalidUtf8) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"\"a\x80\"", "error invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xC3\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xC3", "error invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xE0\x9F\xBF\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xF0\x8F\xBF\xBF\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xF5\x80\x80\x80\"", "error invalid unicode code point at line 1 column 2"},
      {"\"\xFF\"", "error invalid unicode code point at line 1 column 2"},
      {"{\"\xC3\xA9\xA9\":1}", "error invalid unicode code point at line 1 column 5"},
      {"\"\\n\xC3(\"", "error invalid unicode code point at line 1 column 4"},
      {"\xFF", "error expected value at line 1 column 1"},
      {"1\xFF", "error trailing characters at line 1 column 2"},
      {"[1\xC3\xA9]", "error expected `,` or `]` at line 1 column 3"},
      // The edges of each well-formed length are kept byte for byte.
      {"\"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\"",
       "ok \"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF\""},
      {"\"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"", "ok \"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), c.expected) << text::quoted(c.text);
  }
}

// Lines count LF bytes only; a fault on an LF, or an LF as the last byte, is column 0 of the
// next line.
TEST(JsonReader, PositionsInMultiLineTexts) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"[\n1,\n\n  x]", "expected value at line 4 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\r\r[x]", "expected value at line 1 column 4"},
      {"[\"\xE4\xB8\xAD\",\n \"\xE4\xB8\xAD\" x]", "expected `,` or `]` at line 2 column 8"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    ASSERT_FALSE(value.has_value()) << text::quoted(c.text);
    EXPECT_EQ(value.error().to_string(), c.expected) << text::quoted(c.text);
  }
}

// Hostile nesting is refused at the 128th opener, without recursing any deeper.
TEST(JsonReader, DeepNestingIsRefusedCleanly) {
  const struct {
    std::string_view opener;
    std::string_view expected;
  } cases[] = {
      {"[", "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":", "recursion limit exceeded at line 1 column 636"},
      {"[{\"\":", "recursion limit exceeded at line 1 column 317"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += c.opener;
    const auto value = parse(text);
    ASSERT_FALSE(value.has_value()) << c.opener;
    EXPECT_EQ(value.error().to_string(), c.expected) << c.opener;
  }
}

TEST(JsonReader, AValueBudgetCountsEveryValueButKeys) {
  const struct {
    std::string_view text;
    std::size_t max_values;
    std::string_view expected;  // "" when it is read
  } cases[] = {
      {"[1,[2,{}]]", 5, ""},
      {"[1,[2,{}]]", 4, "more than 4 values at line 1 column 7"},
      {R"({"a":"x","b":null})", 3, ""},
      {R"({"a":"x","b":null})", 2, "more than 2 values at line 1 column 14"},
      {"7", 1, ""},
      {"7", 0, "more than 0 values at line 1 column 1"},
      {"[1,", 5, "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text, c.max_values);
    if (c.expected.empty()) {
      EXPECT_TRUE(value.has_value()) << c.text << " within " << c.max_values;
    } else {
      ASSERT_FALSE(value.has_value()) << c.text << " within " << c.max_values;
      EXPECT_EQ(value.error().to_string(), c.expected);
      // Callers tell a document too costly to hold from one that is not JSON.
      EXPECT_EQ(value.error().too_many_values, c.expected.starts_with("more than")) << c.text;
    }
  }
  // The default budget holds for every caller.
  std::string many = "[";
  for (std::size_t i = 0; i < default_max_values; ++i) many += "0,";
  many.back() = ']';
  EXPECT_EQ(parse(many).error().to_string(),
            "more than 262144 values at line 1 column " + std::to_string(many.size() - 1));
}

TEST(JsonReader, FootprintFollowsWhatAValueHolds) {
  const auto footprint_of = [](std::string_view text) { return footprint(*parse(text)); };
  // Scalars live in the value itself; strings, arrays and objects add their storage.
  EXPECT_EQ(footprint_of("1"), sizeof(Value));
  EXPECT_EQ(footprint_of("null"), footprint_of("true"));
  EXPECT_GT(footprint_of(R"("a")"), sizeof(Value));
  EXPECT_GE(footprint_of('"' + std::string(1000, 'a') + '"'), 1000u);
  // Tiny containers cost far more than their text: the reason for the budgets.
  std::string objects = "[";
  for (int i = 0; i < 1000; ++i) objects += "{},";
  objects.back() = ']';
  EXPECT_GE(footprint_of(objects), 1000 * (sizeof(Value) + sizeof(Value::object_t)));
  EXPECT_GT(footprint_of(R"({"k":[1,2,3]})"), footprint_of("[1,2,3]"));
}

}  // namespace
}  // namespace tolvex::json
