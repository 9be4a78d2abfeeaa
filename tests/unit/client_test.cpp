#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/client.hpp"
#include "refusing_port.hpp"
#include "standin.hpp"

namespace tolvex::api {
namespace {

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

// Only shown to a person, so only an excerpt is ever copied: a message of 64 MiB, or one cut in
// the middle of a character, costs what 1 KiB does.
TEST(ApiErrorMessage, IsCutToAnExcerptBetweenCharacters) {
  const std::string kept(max_shown_service_text_bytes, 'm');
  const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {kept, kept},
      {kept + "m", kept + "…"},
      {std::string(64 * 1024 * 1024, '\x7f'),
       std::string(max_shown_service_text_bytes, '\x7f') + "…"},
      {kept.substr(1) + "é", kept.substr(1) + "…"},
  };
  for (const auto& c : cases) {
    json::Value body = {{"error", {{"message", c.message}}}};
    EXPECT_EQ(api_error_message(body), c.shown) << c.message.substr(0, 40);
  }
}

TEST(WithoutTrailingSlashes, RemovesEverySlashAtTheEnd) {
  EXPECT_EQ(without_trailing_slashes("https://h/api///"), "https://h/api");
  EXPECT_EQ(without_trailing_slashes("/"), "");
  EXPECT_EQ(without_trailing_slashes("https://h/a/b"), "https://h/a/b");
}

using nlohmann::json;
using testing::Answer;
using testing::Header;
using testing::StandIn;

std::vector<std::pair<std::string, std::string>> headers_of(const testing::RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// tolvex's words, then libcurl's description of the failure, whose wording is libcurl's to change.
::testing::AssertionResult is_libcurl_failure(const Error& error, std::string_view ours) {
  const std::string text = error.to_string();
  if (text.starts_with(ours) && text.size() > ours.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text;
}

class RequestLayer : public ::testing::Test {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(service.port()); }

  StandIn service;
  ApiClient api{service.base_url(), testing::default_workspace_token()};
};

TEST_F(RequestLayer, SendsExactlyTheHeadersItMeans) {
  ASSERT_TRUE(api.get("/v1/me"));
  ASSERT_TRUE(
      api.post("/v1/sessions", {{"source", "timer"}, {"intent_text", "x"}, {"plate", true}}));
  ASSERT_TRUE(api.patch("/v1/tasks/t1", {{"status", "done"}}));
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 3u);
  const std::string bearer = "Bearer " + testing::default_workspace_token();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(journal[0].method, "GET");
  EXPECT_EQ(journal[0].version, "HTTP/1.1");
  EXPECT_EQ(headers_of(journal[0]),
            (Headers{{"Host", host()}, {"authorization", bearer}, {"accept", "*/*"}}));
  EXPECT_EQ(journal[0].body, "");
  const std::string body = R"({"intent_text":"x","plate":true,"source":"timer"})";
  EXPECT_EQ(journal[1].method, "POST");
  EXPECT_EQ(headers_of(journal[1]), (Headers{{"Host", host()},
                                             {"authorization", bearer},
                                             {"accept", "*/*"},
                                             {"content-type", "application/json"},
                                             {"content-length", std::to_string(body.size())}}));
  EXPECT_EQ(journal[1].body, body);
  EXPECT_EQ(journal[2].method, "PATCH");
  EXPECT_EQ(journal[2].target, "/v1/tasks/t1");
  EXPECT_EQ(journal[2].body, R"({"status":"done"})");
}

TEST_F(RequestLayer, ReusesOneConnection) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(api.get("/v1/me"));
  ASSERT_TRUE(api.post("/v1/agents/usage", {{"model", "m"}}));
  for (const auto& request : service.journal()) EXPECT_EQ(request.connection, 1u);
}

TEST_F(RequestLayer, OutcomeFollowsStatusAndBody) {
  const auto raw = [](std::string bytes) { return Answer::raw_bytes(std::move(bytes)); };
  Answer html;
  html.status = 500;
  html.headers = {{"content-type", "text/html"}};
  html.body = "<html>oops</html>";
  Answer padded;
  padded.body = " \r\n\t{\"a\":[1,2]}\n ";
  Answer trailing;
  trailing.body = "{} x";
  Answer no_content;
  no_content.status = 204;
  const struct {
    Answer answer;
    bool ok;
    json body;
  } cases[] = {
      {no_content, true, nullptr},
      {html, false, nullptr},
      {padded, true, {{"a", {1, 2}}}},
      {trailing, true, nullptr},
      {Answer::error(404, "not_found", "no such task"),
       false,
       {{"error", {{"code", "not_found"}, {"message", "no such task"}}}}},
      {Answer::json(200, {{"error", "but ok"}}), true, {{"error", "but ok"}}},
      {raw("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n\xff\xfe"), true, nullptr},
      {raw("HTTP/1.1 299 Odd\r\ncontent-length: 1\r\n\r\n1"), true, 1},
      {raw("HTTP/1.1 300 Multiple Choices\r\ncontent-length: 1\r\n\r\n1"), false, 1},
  };
  for (const auto& c : cases) {
    service.script("GET", "/v1/tasks/t", c.answer);
    // A client of its own for each case: some answers end with the stand-in closing the
    // connection, and a request racing that close would fail rather than be sent again.
    const ApiClient fresh(service.base_url(), testing::default_workspace_token());
    const auto outcome = fresh.get("/v1/tasks/t");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->ok, c.ok) << c.answer.body << c.answer.raw;
    EXPECT_EQ(outcome->body, c.body) << c.answer.body << c.answer.raw;
  }
}

// An answer of more values than a value may cost to hold fails its request, whatever its status,
// rather than reading as null; one within the budget is read.
TEST_F(RequestLayer, AnswerOfMoreValuesThanTheBudgetFails) {
  const auto zeros = [](std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) body += "0,";
    body.back() = ']';
    return body;
  };
  for (const int status : {200, 400}) {
    Answer within;
    within.status = status;
    within.body = zeros(tolvex::json::default_max_values - 1);
    Answer past = within;
    past.body = zeros(tolvex::json::default_max_values);
    service.script("GET", "/v1/plate", within);
    const auto read = api.get("/v1/plate");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->body.size(), tolvex::json::default_max_values - 1);
    service.script("GET", "/v1/plate", past);
    const auto refused = api.get("/v1/plate");
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().to_string(),
              "GET /v1/plate failed: the answer holds more than 262144 JSON values");
  }
}

TEST_F(RequestLayer, AnswerCutOffIsAFailureWhateverItsStatus) {
  for (const char* status : {"200 OK", "404 Not Found", "302 Found"}) {
    service.script(
        "GET", "/v1/tasks/t",
        Answer::raw_bytes(std::string("HTTP/1.1 ") + status +
                          "\r\nlocation: /v1/me\r\ncontent-length: 50\r\n\r\n{\"cut\":"));
    const ApiClient fresh(service.base_url(), testing::default_workspace_token());
    const auto outcome = fresh.get("/v1/tasks/t");
    ASSERT_FALSE(outcome) << status;
    EXPECT_TRUE(is_libcurl_failure(outcome.error(), "GET /v1/tasks/t failed: ")) << status;
  }
}

TEST_F(RequestLayer, BaseUrlPathPrefixAndQueryAreKept) {
  ApiClient prefixed(service.base_url() + "/api", "t");
  ASSERT_TRUE(prefixed.get("/v1/plate?local_date=2025-03-01"));
  EXPECT_EQ(service.journal().at(0).target, "/api/v1/plate?local_date=2025-03-01");
}

TEST_F(RequestLayer, NoAnswerIsAFailureNamingMethodAndPath) {
  service.script("POST", "/v1/sessions", Answer::close_without_answer());
  const auto closed = api.post("/v1/sessions", json::object());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is_libcurl_failure(closed.error(), "POST /v1/sessions failed: "));

  const auto relative = ApiClient("", "t").get("/v1/me");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "GET /v1/me failed: relative URL without a base");

  const testing::RefusingPort refusing;
  const auto refused = ApiClient(refusing.url(), "t").patch("/v1/tasks/x", json::object());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_libcurl_failure(refused.error(), "PATCH /v1/tasks/x failed: "));
}

// A URL past what libcurl takes is refused before it is made, and its path quoted in part.
TEST_F(RequestLayer, UrlNoRequestCouldCarryIsRefusedBeforeItIsBuilt) {
  const std::size_t limit = 8'000'000;
  const std::string base = service.base_url();
  const std::string path = "/v1/tasks/" + std::string(limit - base.size() - 10 + 1, 'a');
  const auto refused = api.get(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "GET " + path.substr(0, 256) + "… failed: the URL is longer than 8000000 bytes");
  EXPECT_TRUE(service.journal().empty());
  // Characters the URL encodes count as they go out.
  const auto encoded = api.get("/v1/" + std::string(limit / 3, ' ') + "x");
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().to_string().ends_with(": the URL is longer than 8000000 bytes"));
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(RequestLayer, TokenThatCannotBeAHeaderIsNeverSent) {
  for (const std::string& token :
       std::vector<std::string>{"tv_a\nb", "tv_a\rb", std::string("tv_a\0b", 6), "tv_\x7f"}) {
    const auto outcome = ApiClient(service.base_url(), token).get("/v1/me");
    ASSERT_FALSE(outcome);
    const std::string message = outcome.error().to_string();
    EXPECT_TRUE(message.starts_with("GET /v1/me failed: ")) << message;
    EXPECT_EQ(message.find("tv_"), std::string::npos) << message;
  }
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(RequestLayer, RedirectsAreFollowedWithoutLeakingTheToken) {
  StandIn other;
  Answer to_other;
  to_other.status = 302;
  to_other.headers = {{"location", other.base_url() + "/v1/me"}};
  service.script("GET", "/v1/me", to_other);
  const auto outcome = api.get("/v1/me");
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);  // the other origin rejects the request without a token
  ASSERT_EQ(other.journal().size(), 1u);
  EXPECT_EQ(other.journal()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other.journal()[0].header("host"), "127.0.0.1:" + std::to_string(other.port()));

  Answer see_other;
  see_other.status = 303;
  see_other.headers = {{"location", "/v1/me"}};
  service.script("POST", "/v1/sessions", see_other);
  service.clear_journal();
  const auto followed = api.post("/v1/sessions", {{"intent_text", "x"}});
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->ok);
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].method, "GET");
  EXPECT_EQ(journal[1].body, "");
  EXPECT_EQ(journal[1].header("content-type"), std::nullopt);
  EXPECT_EQ(journal[1].header("authorization"), "Bearer " + testing::default_workspace_token());

  Answer loop;
  loop.status = 307;
  loop.headers = {{"location", "/v1/loop"}};
  service.script("GET", "/v1/loop", loop, 0);
  const auto looping = api.get("/v1/loop");
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().to_string(), "GET /v1/loop failed: too many redirects");
}

TEST(RequestLayerTls, UntrustedCertificateFails) {
  StandIn::Options options;
  options.tls = true;
  StandIn service(options);
  const auto outcome = ApiClient(service.base_url(), "t").get("/v1/me");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().to_string().starts_with("GET /v1/me failed: SSL certificate problem"))
      << outcome.error().to_string();
  EXPECT_TRUE(service.journal().empty());
}

}  // namespace
}  // namespace tolvex::api
