// libcurl from 7.80 on: the system's libcurl behind a shim that reports an older version and does
// not know the options that came later, as such a libcurl would. The suites' TLS, redirect and
// at-most-once cases run on it too (cli_tests_older_curl, through a wrapper); here, what only
// the shim shows.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

#include "cli.hpp"
#include "support/platform.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

// The options 7.85 brought, whose older forms tolvex falls back on.
const std::string options_from_7_85 = std::to_string(static_cast<int>(CURLOPT_PROTOCOLS_STR)) +
                                      "," +
                                      std::to_string(static_cast<int>(CURLOPT_REDIR_PROTOCOLS_STR));

// The system's libcurl behind the shim; with a version, as that older libcurl.
Env shim_env(const char* version = nullptr) {
  Env env = {{std::string(library_path_variable), TOLVEX_REFUSING_CURL_DIR},
             {"TOLVEX_TEST_REAL_CURL", TOLVEX_REAL_CURL}};
  if (version != nullptr) {
    env.emplace_back("TOLVEX_TEST_CURL_VERSION", version);
    env.emplace_back("TOLVEX_TEST_UNKNOWN_OPTION", options_from_7_85);
  }
  return env;
}

// The library an error names: the build's choice, else the system's.
std::string curl_library() {
  const std::string configured = TOLVEX_CURL_LIBRARY;
  return configured.empty() ? std::string(system_curl_library) : configured;
}

Env api_env(const StandIn& service) {
  return {{"TOLVEX_API_URL", service.base_url()}, {"TOLVEX_API_TOKEN", default_workspace_token()}};
}

// Where the protocol list as text is unknown, the bit masks say the same: http and https only,
// also after a redirect. The options set with a number, as the shim logged them.
TEST(OlderCurl, ProtocolsAreLimitedByTheBitMasksWhereTextIsUnknown) {
  if (*TOLVEX_REFUSING_CURL_DIR == '\0') GTEST_SKIP() << "the shim libcurl is built on Linux only";
  const std::string http_and_https = std::to_string(CURLPROTO_HTTP | CURLPROTO_HTTPS);
  // Their numbers: newer headers mark the names deprecated.
  const std::string protocols = "181 ", redirect_protocols = "182 ";
  for (const bool older : {true, false}) {
    SCOPED_TRACE(older ? "7.80" : "the system's");
    TempDir folder;
    StandIn service;
    const std::string log = folder.path() + "/options";
    Env env = api_env(service);
    const Env shim = shim_env(older ? "7.80.0" : nullptr);
    env.insert(env.end(), shim.begin(), shim.end());
    env.emplace_back("TOLVEX_TEST_SETOPT_LOG", log);
    const RunResult result = run_tolvex({"whoami"}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string set = read_file(log);
    const auto has = [&](const std::string& line) {
      return set.starts_with(line) || set.find("\n" + line) != std::string::npos;
    };
    EXPECT_EQ(has(protocols + http_and_https + "\n"), older) << set;
    EXPECT_EQ(has(redirect_protocols + http_and_https + "\n"), older) << set;
  }
}

TEST(OlderCurl, OneBelowTheFloorIsRefusedWithOneLine) {
  if (*TOLVEX_REFUSING_CURL_DIR == '\0') GTEST_SKIP() << "the shim libcurl is built on Linux only";
  StandIn service;
  Env env = api_env(service);
  const Env shim = shim_env("7.79.1");
  env.insert(env.end(), shim.begin(), shim.end());
  const RunResult result = run_tolvex({"whoami"}, env);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tolvex: GET /v1/me failed: could not load " + curl_library() +
                            ": version 7.79.1 is older than 7.80.0\n");
  EXPECT_TRUE(service.journal().empty());
}

}  // namespace
}  // namespace tolvex::testing
