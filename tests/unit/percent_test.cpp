#include "core/percent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvex {
namespace {

TEST(Percent, EncodesOneSegmentOrQueryValue) {
  const struct {
    std::string_view in, segment;
  } cases[] = {
      {"3f2c-AZaz09-._~", "3f2c-AZaz09-._~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"50% off", "50%25%20off"},
      {"é", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent::encode_path_segment(c.in), c.segment) << c.in;
  EXPECT_EQ(percent::encode_query_value("2025-03-01"), "2025-03-01");
  EXPECT_EQ(percent::encode_query_value("a&b=c"), "a%26b%3Dc");
  EXPECT_EQ(percent::encode_query_value(".."), "..");
}

TEST(Percent, UrlKeepsWhatAUrlMayHoldAndEncodesTheRest) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"https://u:p@h.example:8/a/b;c?d=e&f=g+h,i*(j)!$'~_.-#k[1]", ""},  // unchanged
      {"http://h/a%2Fb%c3%A9", ""},
      {R"(http://h/"x --flag "y)", "http://h/%22x%20--flag%20%22y"},
      {"http://h/<a>\\^`{|}", "http://h/%3Ca%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/\t\r\n\x7f\x01", "http://h/%09%0D%0A%7F%01"},
      {"http://h/é", "http://h/%C3%A9"},
      {"http://h/%", "http://h/%25"},
      {"http://h/%4", "http://h/%254"},
      {"http://h/%zz%4g%%41", "http://h/%25zz%254g%25%41"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string_view expected = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(percent::encode_url(c.in), expected) << c.in;
    // What comes out is what goes in once more: nothing is encoded twice.
    EXPECT_EQ(percent::encode_url(expected), expected) << c.in;
  }
}

TEST(Percent, EncodedSizeIsTheSegmentsLength) {
  for (const std::string_view text : {"3f2c-AZaz09-._~", "a/b?c#d", "é", ".", "..", "...", ""}) {
    EXPECT_EQ(percent::encoded_size(text), percent::encode_path_segment(text).size()) << text;
  }
}

}  // namespace
}  // namespace tolvex
