#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/http.hpp"
#include "core/fd.hpp"

namespace tolvex::api {
namespace {

// The whole redirect rule, one case a row: from which request, which answer, to which request.
TEST(NextHop, FollowsRedirectsWithTheRightMethodBodyAndToken) {
  struct Request {
    std::string url, method;
    bool body, token;
  };
  const struct {
    const char* label;
    Request from;
    long status;
    const char* location;
    std::optional<Request> to;  // nothing: the answer is final
  } cases[] = {
      {"a 2xx is final", {"https://h/a", "GET", false, true}, 200, "https://h/b", std::nullopt},
      {"a 304 is final", {"https://h/a", "GET", false, true}, 304, "https://h/b", std::nullopt},
      {"a 300 is final", {"https://h/a", "GET", false, true}, 300, "https://h/b", std::nullopt},
      {"no Location", {"https://h/a", "POST", true, true}, 302, nullptr, std::nullopt},
      {"301, same origin",
       {"https://h/a", "GET", false, true},
       301,
       "https://h/b",
       Request{"https://h/b", "GET", false, true}},
      {"301 of a POST becomes a GET",
       {"https://h/a", "POST", true, true},
       301,
       "https://h/b",
       Request{"https://h/b", "GET", false, true}},
      {"302 of a POST becomes a GET",
       {"https://h/a", "POST", true, true},
       302,
       "https://h/b",
       Request{"https://h/b", "GET", false, true}},
      {"302 of a PATCH keeps it",
       {"https://h/a", "PATCH", true, true},
       302,
       "https://h/b",
       Request{"https://h/b", "PATCH", true, true}},
      {"303 of a PATCH becomes a GET",
       {"https://h/a", "PATCH", true, true},
       303,
       "https://h/b",
       Request{"https://h/b", "GET", false, true}},
      {"307 keeps the POST",
       {"https://h/a", "POST", true, true},
       307,
       "https://h/b",
       Request{"https://h/b", "POST", true, true}},
      {"308 keeps the POST",
       {"https://h/a", "POST", true, true},
       308,
       "https://h/b",
       Request{"https://h/b", "POST", true, true}},
      {"307 keeps the body elsewhere",
       {"https://h/a", "POST", true, true},
       307,
       "https://other/b",
       Request{"https://other/b", "POST", true, false}},
      {"https to http, same host",
       {"https://h/a", "GET", false, true},
       302,
       "http://h/a",
       Request{"http://h/a", "GET", false, false}},
      {"https to http, same host and port",
       {"https://h:8443/a", "GET", false, true},
       307,
       "http://h:8443/a",
       Request{"http://h:8443/a", "GET", false, false}},
      {"http to https, same host and port",
       {"http://h:8080/a", "GET", false, true},
       307,
       "https://h:8080/a",
       Request{"https://h:8080/a", "GET", false, false}},
      {"another port",
       {"http://h:8080/a", "GET", false, true},
       302,
       "http://h:8081/a",
       Request{"http://h:8081/a", "GET", false, false}},
      {"another host",
       {"http://h/a", "GET", false, true},
       302,
       "http://h.evil/a",
       Request{"http://h.evil/a", "GET", false, false}},
      {"user info naming the host",
       {"http://h/a", "GET", false, true},
       302,
       "http://h@evil/a",
       Request{"http://h@evil/a", "GET", false, false}},
      {"the same origin spelt otherwise",
       {"http://h/a", "GET", false, true},
       302,
       "HTTP://H:80/a/../b",
       Request{"http://H:80/b", "GET", false, true}},
      {"no token to carry",
       {"http://h/a", "GET", false, false},
       302,
       "http://h/b",
       Request{"http://h/b", "GET", false, false}},
  };
  for (const auto& c : cases) {
    auto hop = first_hop(c.from.url, c.from.method, c.from.body, c.from.token);
    ASSERT_TRUE(hop) << c.label;
    const auto next = next_hop(*hop, c.status, c.location);
    ASSERT_TRUE(next) << c.label << ": " << next.error().to_string();
    ASSERT_EQ(next->has_value(), c.to.has_value()) << c.label;
    if (!c.to) continue;
    const Hop& to = **next;
    EXPECT_EQ(to.url, c.to->url) << c.label;
    EXPECT_EQ(to.method, c.to->method) << c.label;
    EXPECT_EQ(to.with_body, c.to->body) << c.label;
    EXPECT_EQ(to.with_token, c.to->token) << c.label;
    EXPECT_EQ(to.redirects, 1) << c.label;
  }
}

TEST(NextHop, TheTokenComesBackOnlyToItsOriginAndRedirectsAreBounded) {
  auto hop = first_hop("https://h/a", "GET", false, true);
  ASSERT_TRUE(hop);
  const char* route[] = {"https://elsewhere/b", "http://h/c", "https://H:443/d"};
  const bool token[] = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    auto next = next_hop(*hop, 302, route[i]);
    ASSERT_TRUE(next && *next) << route[i];
    hop = std::move(**next);
    EXPECT_EQ(hop->with_token, token[i]) << route[i];
  }
  for (int i = 3; i < max_redirects; ++i) {
    auto next = next_hop(*hop, 307, "https://h/loop");
    ASSERT_TRUE(next && *next) << i;
    hop = std::move(**next);
  }
  const auto over = next_hop(*hop, 307, "https://h/loop");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "too many redirects");
}

TEST(NextHop, RefusesLocationsThatAreNotHttpOrHttps) {
  const auto hop = first_hop("https://h/a", "POST", true, true);
  ASSERT_TRUE(hop);
  const struct {
    const char* location;
    const char* error;
  } cases[] = {
      {"ftp://h/a", "invalid redirect location: only http and https are spoken"},
      {"file:///etc/passwd", "invalid redirect location: only http and https are spoken"},
      {"https://", "invalid redirect location: empty host"},
      {"", "invalid redirect location: relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto next = next_hop(*hop, 302, c.location);
    ASSERT_FALSE(next) << c.location;
    EXPECT_EQ(next.error().to_string(), c.error);
  }
}

// What a socket gets before it connects: a dead path ends within about a minute either way.
// The variables that choose a proxy for libcurl, cleared for a test and put back after it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

  static constexpr const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                          "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Whether libcurl could take an HTTPS proxy: its reading of the variables, and only the
// exemptions every libcurl from 7.80 on makes. A wrong "no" leaves a proxy to the TLS library's
// own trust where the roots cannot be handed over.
TEST(HttpsProxy, LibcurlsReadingOfTheEnvironmentIsFollowed) {
  using Env = std::vector<std::pair<const char*, const char*>>;
  const Env tls_proxy = {{"http_proxy", "https://proxy:1"}};
  const auto exempting = [&](const char* list) {
    Env env = tls_proxy;
    env.emplace_back("no_proxy", list);
    return env;
  };
  const struct {
    const char* url;
    Env env;
    bool may_use;
  } cases[] = {
      {"https://api.example.com", {}, false},
      {"https://api.example.com", {{"https_proxy", "https://proxy:1"}}, true},
      {"https://api.example.com", {{"https_proxy", "http://proxy:1"}}, false},
      {"https://api.example.com", {{"HTTPS_PROXY", "https://proxy:1"}}, true},
      {"http://api.example.com", {{"https_proxy", "https://proxy:1"}}, false},
      // The scheme as libcurl's URL parser takes it.
      {"http://api.example.com", {{"http_proxy", "https:/proxy:1"}}, true},
      {"http://api.example.com", {{"all_proxy", "HTTPS:/proxy:1"}}, true},
      {"http://api.example.com", {{"ALL_PROXY", "HtTpS:///proxy:1"}}, true},
      {"http://api.example.com", {{"all_proxy", " https://proxy:1"}}, true},
      {"http://api.example.com", {{"all_proxy", "proxy:1"}}, false},
      // Which variable libcurl takes: an empty one counts as unset.
      {"http://api.example.com", {{"http_proxy", ""}, {"all_proxy", "https://proxy:1"}}, true},
      {"https://api.example.com",
       {{"https_proxy", "http://proxy:1"}, {"all_proxy", "https://proxy:1"}},
       false},
      {"http://api.example.com", {{"HTTP_PROXY", "https://proxy:1"}}, true},
      {"http://api.example.com",
       {{"HTTP_PROXY", "https://proxy:1"}, {"REQUEST_METHOD", "GET"}},
       false},
      {"http://api.example.com",
       {{"HTTP_PROXY", "https://proxy:1"}, {"http_proxy", "http://proxy:1"}},
       false},
      // Exemptions every libcurl makes.
      {"http://api.example.com", exempting("*"), false},
      {"http://api.example.com", exempting("example.com"), false},
      {"http://api.example.com", exempting(".EXAMPLE.com"), false},
      {"http://api.example.com", exempting("other.test,example.com"), false},
      {"http://api.example.com", exempting("other.test example.com"), false},
      {"http://1.example.com", exempting("example.com"), false},
      {"http://127.0.0.1:8080", exempting("127.0.0.1"), false},
      {"http://api.example.com",
       {{"http_proxy", "https://proxy:1"}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}},
       false},
      // Lists some libcurls read otherwise, and hosts they rewrite before matching.
      {"http://api.example.com", exempting(" *"), true},
      {"http://api.example.com", exempting("xample.com"), true},
      {"http://api.example.com", exempting("other.test\texample.com"), true},
      {"http://api.example.com", exempting("example.com."), true},
      {"http://api.example.com.", exempting("example.com"), true},
      {"http://api.example.com",
       {{"http_proxy", "https://proxy:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "example.com"}},
       true},
      {"http://127.0.0.1", exempting("127.0.0.1/32"), true},
      {"http://127.0.0.1", exempting(".127.0.0.1"), true},
      {"http://127.1", exempting("127.1"), true},
      {"http://2130706433", exempting("2130706433"), true},
      {"http://127.0.0.%31", exempting("127.0.0.%31"), true},
      {"http://0x7f.0.0.1", exempting("0x7f.0.0.1"), true},
      {"http://127.000.0.1", exempting("127.000.0.1"), true},
      {"http://[::1]", exempting("[::1]"), true},
      {"http://[::1]", exempting("::1"), true},
  };
  for (const auto& c : cases) {
    const ProxyEnvironment clean;
    std::string label = c.url;
    for (const auto& [name, value] : c.env) {
      ::setenv(name, value, 1);
      label += std::string(" ") + name + "=" + value;
    }
    const Result<Origin> origin = origin_of(c.url);
    ASSERT_TRUE(origin) << label;
    EXPECT_EQ(may_use_https_proxy(*origin), c.may_use) << label;
  }
}

TEST(DeadPathLimits, KeepAliveProbesAndUnacknowledgedDataAreBounded) {
  const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(fd);
  set_dead_path_limits(fd.get());
  const auto option = [&](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd.get(), level, name, &value, &length), 0) << name;
    return value;
  };
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
#if defined(__APPLE__)
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPALIVE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_RXT_CONNDROPTIME), 60);
#else
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60'000);
#endif
}

}  // namespace
}  // namespace tolvex::api
