#include <gtest/gtest.h>

#include <string>

#include "cli.hpp"
#include "standin.hpp"

namespace tolvex::testing {
namespace {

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
