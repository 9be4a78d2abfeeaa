#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/url.hpp"

namespace tolvex::api {
namespace {

TEST(NormalizeUrl, EncodesResolvesAndDropsFragments) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"https://api.example.com/v1/me", "https://api.example.com/v1/me"},
      {"http://127.0.0.1:8080/api/v1/me", "http://127.0.0.1:8080/api/v1/me"},
      {"HTTP://h/a b/é", "http://h/a%20b/%C3%A9"},
      {"http://h/v1/tasks/..", "http://h/v1/"},
      {"http://h/v1/tasks/.", "http://h/v1/tasks/"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/v1/tasks/%2E%2E", "http://h/v1/tasks/%2E%2E"},
      {"http://h/v1/tasks/x#frag", "http://h/v1/tasks/x"},
      {"http://h/v1/plate?local_date=a b#x", "http://h/v1/plate?local_date=a%20b"},
      {"http://h", "http://h/"},
      {"http://h/q?it's", "http://h/q?it%27s"},
      {"http://h/{x}`<>\"", "http://h/%7Bx%7D%60%3C%3E%22"},
  };
  for (const auto& c : cases) {
    const auto url = normalize_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(*url, c.out) << c.in;
  }
}

TEST(NormalizeUrl, RefusesUrlsWithoutSchemeOrHost) {
  for (const std::string_view in : {"", "/v1/me", "api.example.com/v1/me", "1http://h/"}) {
    const auto url = normalize_url(in);
    ASSERT_FALSE(url) << in;
    EXPECT_EQ(url.error().to_string(), "relative URL without a base");
  }
  EXPECT_EQ(normalize_url("https:").error().to_string(), "empty host");
}

TEST(ApiErrorMessage, PrefersMessageThenCodeWhenText) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":{"message":"bad token","code":"unauthorized"}})", "bad token"},
      {R"({"error":{"message":"bad token","code":7}})", "bad token"},
      {R"({"error":{"code":"unauthorized"}})", "unauthorized"},
      {R"({"error":{"message":42,"code":"unauthorized"}})", "request failed"},
      {R"({"error":{"message":null,"code":"unauthorized"}})", "request failed"},
      {R"({"error":"nope"})", "request failed"},
      {R"({"error":{}})", "request failed"},
      {R"({"message":"top level"})", "request failed"},
      {R"(["error"])", "request failed"},
      {"null", "request failed"},
      {R"({"error":{"message":""}})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error_message(json::Value::parse(c.body)), c.message) << c.body;
  }
}

TEST(WithoutTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(without_trailing_slashes("https://h/api///"), "https://h/api");
  EXPECT_EQ(without_trailing_slashes("/"), "");
  EXPECT_EQ(without_trailing_slashes("https://h/a/b"), "https://h/a/b");
}

}  // namespace
}  // namespace tolvex::api
