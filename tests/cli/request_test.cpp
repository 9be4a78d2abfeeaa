#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli.hpp"
#include "loopback.hpp"
#include "standin.hpp"

namespace tolvex::testing {
namespace {

using ::testing::StartsWith;

// A port on 127.0.0.1 that tells whether anything connected to it. Nothing is accepted while the
// program runs, so a connection that was made waits in the queue, where connected() finds it.
class WatchedPort {
 public:
  WatchedPort() : socket_(bind_loopback(8, /*nonblocking=*/true)) {}
  std::string authority() const { return "127.0.0.1:" + std::to_string(socket_.port); }
  bool connected() const { return FileDescriptor(accept_connection(socket_.fd.get())).get() >= 0; }

 private:
  LoopbackSocket socket_;
};

TEST(Requests, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
  WatchedPort ftp;
  TempDir files;  // what a file: URL would read
  std::filesystem::create_directories(files.path() + "/v1");
  write_file(files.path() + "/v1/me", "{\"from\":\"a file\"}");
  const struct {
    std::string url;  // the API URL, or where the service redirects to
    bool redirect;
  } cases[] = {
      {"ftp://" + ftp.authority(), false},
      {"file://" + files.path(), false},
      {"ftp://" + ftp.authority() + "/v1/me", true},
      {"file://" + files.path() + "/v1/me", true},
  };
  for (const auto& c : cases) {
    StandIn service;
    service.script("GET", "/v1/me", Answer{302, {{"location", c.url}}, ""});
    RunOptions options;
    options.args = {"whoami"};
    options.env = {{"TOLVEX_API_URL", c.redirect ? service.base_url() : c.url},
                   {"TOLVEX_API_TOKEN", "tv_secret_token"}};
    // An FTP client that got through would wait for a greeting that never comes.
    options.timeout = std::chrono::seconds(20);
    const auto result = run(TOLVEX_BINARY, options);
    EXPECT_EQ(result.status, 1) << c.url;
    EXPECT_EQ(result.out, "") << c.url;
    EXPECT_THAT(result.err, StartsWith("tolvex: GET /v1/me failed: ")) << c.url;
    EXPECT_FALSE(ftp.connected()) << c.url;
  }
}

TEST(Requests, PlainHttpGoesThroughTheProxyNamedByTheEnvironment) {
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    StandIn proxy;
    run_tolvex({"whoami"}, {{"TOLVEX_API_URL", "http://service.invalid"},
                            {"TOLVEX_API_TOKEN", "t"},
                            {variable, proxy.base_url()}});
    const auto journal = proxy.journal();
    ASSERT_EQ(journal.size(), 1u) << variable;
    EXPECT_EQ(journal[0].target, "http://service.invalid/v1/me") << variable;
    EXPECT_EQ(journal[0].header("proxy-connection"), std::nullopt);
  }
}

TEST(Requests, NoProxyIsHonoured) {
  StandIn proxy, service;
  const auto result = run_tolvex({"whoami"}, {{"TOLVEX_API_URL", service.base_url()},
                                              {"TOLVEX_API_TOKEN", default_workspace_token()},
                                              {"http_proxy", proxy.base_url()},
                                              {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(proxy.journal().empty());
  EXPECT_EQ(service.journal().size(), 1u);
}

TEST(Requests, TlsIgnoresTheSystemTrustSettings) {
  // Even pointed at the stand-in's own certificate, nothing widens the compiled-in roots.
  StandIn::Options options;
  options.tls = true;
  StandIn service(options);
  TempDir dir;
  write_file(dir.path() + "/cert.pem", service.certificate_pem());
  const auto result = run_tolvex({"whoami"}, {{"TOLVEX_API_URL", service.base_url()},
                                              {"TOLVEX_API_TOKEN", "tv_secret_token"},
                                              {"SSL_CERT_FILE", dir.path() + "/cert.pem"},
                                              {"SSL_CERT_DIR", dir.path()},
                                              {"CURL_CA_BUNDLE", dir.path() + "/cert.pem"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("tolvex: GET /v1/me failed: SSL certificate problem"))
      << result.err;
  EXPECT_EQ(result.err.find("tv_secret_token"), std::string::npos);
  EXPECT_TRUE(service.journal().empty());
}

}  // namespace
}  // namespace tolvex::testing
