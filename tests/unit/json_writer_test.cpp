#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json_vectors.hpp"

namespace tolvex::json {
namespace {

using vectors::decode_cell;
using vectors::read_file;

TEST(JsonWriterVectors, WriterTsv) {
  std::istringstream in(read_file(std::string(TOLVEX_TEST_DATA_DIR) + "/json-vectors/writer.tsv"));
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    if (++number == 1) continue;  // header
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << "writer.tsv line " << number;
    const std::string input = decode_cell(line.substr(0, tab1));
    const auto value = parse(input);
    ASSERT_TRUE(value.has_value())
        << "writer.tsv line " << number << ": " << value.error().to_string();
    const std::string compact = decode_cell(line.substr(tab1 + 1, tab2 - tab1 - 1));
    EXPECT_EQ(write_compact(*value), compact) << "writer.tsv line " << number;
    EXPECT_EQ(write_indented(*value), decode_cell(line.substr(tab2 + 1)))
        << "writer.tsv line " << number;
    std::string buffer = "frame:";
    write_compact(*value, buffer);
    EXPECT_EQ(buffer, "frame:" + compact) << "writer.tsv line " << number;
  }
  EXPECT_GT(number, 1u);
}

// Every finite double must come back bit for bit, and as a float rather than an integer, from
// what the writer makes of it. Random bit patterns cover the exponent range evenly; the scaled
// values cover the decimal window where the plain forms are used and their edges.
TEST(JsonWriter, FloatsReadBackExactly) {
  std::mt19937_64 random(20240611);
  std::vector<double> values;
  while (values.size() < 100000) {
    const double d = std::bit_cast<double>(random());
    if (std::isfinite(d)) values.push_back(d);
  }
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int power = -9; power <= 19; ++power) {
    for (int k = 0; k < 2000; ++k) {
      values.push_back(mantissa(random) * std::pow(10.0, power));
      values.push_back(-std::round(mantissa(random) * std::pow(10.0, power)));
    }
  }
  values.push_back(std::numeric_limits<double>::denorm_min());
  values.push_back(std::numeric_limits<double>::min());
  values.push_back(std::numeric_limits<double>::max());
  values.push_back(std::numeric_limits<double>::lowest());

  for (const double d : values) {
    const std::string text = write_compact(Value(d));
    const auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    ASSERT_TRUE(back->is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d))
        << text;
  }
}

// Values the reader never produces but code can build.
TEST(JsonWriter, ValuesBuiltInCode) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    std::string_view compact;
  } cases[] = {
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::array({inf, -inf, 1}), "[null,null,1]"},
      {Value::binary({1, 2, 3}), "null"},
      {Value(Value::value_t::discarded), "null"},
      {Value{{"\xC3\xA9", 0}, {"b", 0}, {"aa", 0}, {"a", 0}, {"B", 0}, {"", 0}},
       "{\"\":0,\"B\":0,\"a\":0,\"aa\":0,\"b\":0,\"\xC3\xA9\":0}"},
      {Value{{"k\"\\\n\x01", "\x7F/"}}, "{\"k\\\"\\\\\\n\\u0001\":\"\x7F/\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.value), c.compact);

  EXPECT_EQ(write_indented(Value{{"\t", Value::array({inf})}}),
            "{\n  \"\\t\": [\n    null\n  ]\n}");
}

}  // namespace
}  // namespace tolvex::json
