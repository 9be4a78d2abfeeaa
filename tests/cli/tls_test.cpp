// HTTPS end to end. tolvex-testroot is tolvex trusting the release roots plus a test root that
// the build made; the stand-in serves certificates issued from that root. The release binary
// must refuse all of them. Every case runs on each path the roots take into libcurl's TLS
// library: looked up by OpenSSL as chains need them, handed over as PEM text (tolvex-testroot-pem),
// and a TLS library that takes neither (Debian's GnuTLS libcurl), where every HTTPS request must
// fail before it connects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "support/connect_proxy.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/tls.hpp"

namespace tolvex::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr char token[] = "tv_https_secret_token";
const std::array<std::string, 2> hosts = {"localhost", "127.0.0.1"};

enum class Served { trusted, other_name, expired, unknown_root };

struct Identity {
  std::string chain, key;
};

const std::string& test_root_pem() {
  static const std::string pem = read_file(TOLVEX_TEST_ROOT_DIR "/root.pem");
  return pem;
}

// Issued once per process rather than per case.
const Identity& identity(Served served) {
  static const std::array<Identity, 4> identities = [] {
    const tls::Pem root{test_root_pem(), read_file(TOLVEX_TEST_ROOT_DIR "/root-key.pem")};
    const auto intermediate_of = [](const tls::Pem& issuer) {
      return tls::issue({.common_name = "tolvex test intermediate", .authority = true}, &issuer);
    };
    const tls::Pem intermediate = intermediate_of(root);
    // Served with its intermediate, as servers do; the client has to hold the root itself.
    const auto leaf = [](const tls::Pem& via, std::vector<std::string> names,
                         std::chrono::seconds from = -60s, std::chrono::seconds until = 24h) {
      const tls::Pem pem = tls::issue(
          {.common_name = names.front(), .names = names, .valid_from = from, .valid_until = until},
          &via);
      return Identity{pem.certificate + via.certificate, pem.key};
    };
    const tls::Pem unknown_root =
        tls::issue({.common_name = "tolvex unknown root", .authority = true});
    return std::array<Identity, 4>{
        leaf(intermediate, {"localhost", "127.0.0.1"}),
        leaf(intermediate, {"tolvex-other.test"}),
        leaf(intermediate, {"localhost", "127.0.0.1"}, -48h, -24h),
        leaf(intermediate_of(unknown_root), {"localhost", "127.0.0.1"}),
    };
  }();
  return identities[static_cast<int>(served)];
}

StandIn::Options serving(Served served) {
  StandIn::Options options;
  options.certificate_chain_pem = identity(served).chain;
  options.private_key_pem = identity(served).key;
  options.workspace_tokens = {token};
  return options;
}

std::string https_url(const StandIn& service, const std::string& host) {
  return "https://" + host + ":" + std::to_string(service.port());
}

RunResult run_binary(const char* binary, std::vector<std::string> args, Env env,
                     std::string input = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  options.input = std::move(input);
  return run(binary, options);
}

// Where the libcurl.so.4 a path loads comes from.
enum class Curl {
  system,         // Debian's OpenSSL build
  gnutls,         // Debian's libcurl3-gnutls
  nss,            // Debian's libcurl3-nss
  ca_fallback,    // built by scripts/curl-variants.sh: OpenSSL, falling back to its default store
  multi_backend,  // built by scripts/curl-variants.sh: OpenSSL and GnuTLS, chosen at run time
};

struct TlsPath {
  const char* name;
  const char* binary;
  Curl curl;
  const char* backend;  // CURL_SSL_BACKEND, or nullptr
  bool refuses;         // its TLS library cannot take the roots
  // This libcurl alone trusts what SSL_CERT_FILE names (the control of the fallback case).
  bool trusts_system_settings = false;
};

void PrintTo(const TlsPath& path, std::ostream* out) {
  *out << path.name;
}

const TlsPath tls_paths[] = {
    {"RootsLookedUp", TOLVEX_TESTROOT_BINARY, Curl::system, nullptr, false},
    {"RootsAsPem", TOLVEX_TESTROOT_PEM_BINARY, Curl::system, nullptr, false},
    {"GnuTls", TOLVEX_TESTROOT_BINARY, Curl::gnutls, nullptr, true},
    {"Nss", TOLVEX_TESTROOT_BINARY, Curl::nss, nullptr, true},
    {"CaFallback", TOLVEX_TESTROOT_BINARY, Curl::ca_fallback, nullptr, false, true},
    {"MultiBackendOpenSsl", TOLVEX_TESTROOT_BINARY, Curl::multi_backend, "openssl", false},
    {"MultiBackendGnuTls", TOLVEX_TESTROOT_BINARY, Curl::multi_backend, "gnutls", true},
};

// The folder of a libcurl variant that scripts/curl-variants.sh built (in a cache outside the
// clone); empty when it is not built.
std::string variant_dir(const char* name) {
  RunOptions options;
  options.args = {TOLVEX_CURL_VARIANTS_SCRIPT, "prefix", name};
  for (const char* variable : {"HOME", "XDG_CACHE_HOME", "TOLVEX_CURL_CACHE"}) {
    if (const char* value = std::getenv(variable)) options.env.emplace_back(variable, value);
  }
  const RunResult found = run("bash", options);
  if (found.status != 0 || !found.out.ends_with('\n')) return {};
  return found.out.substr(0, found.out.size() - 1) + "/lib";
}

// Where the path's libcurl.so.4 lies (empty: the system's), or why it is missing.
struct CurlDir {
  std::string dir, missing;
};

CurlDir curl_dir(Curl curl) {
  const auto variant = [](const char* name) {
    static std::map<std::string, std::string> dirs;
    auto [at, fresh] = dirs.try_emplace(name);
    if (fresh) at->second = variant_dir(name);
    if (!at->second.empty()) return CurlDir{at->second, {}};
    return CurlDir{{},
                   std::string("the libcurl variant ") + name +
                       " is not built; run scripts/setup.sh curl-variants"};
  };
  switch (curl) {
    case Curl::system:
      return {};
    case Curl::gnutls:
      if (*TOLVEX_GNUTLS_CURL_DIR != '\0') return {TOLVEX_GNUTLS_CURL_DIR, {}};
      return {{}, "Debian's GnuTLS libcurl (libcurl3-gnutls) is not installed"};
    case Curl::nss:
      if (*TOLVEX_NSS_CURL_DIR != '\0') return {TOLVEX_NSS_CURL_DIR, {}};
      return {{}, "Debian's NSS libcurl (libcurl3-nss) is not installed"};
    case Curl::ca_fallback:
      return variant("ca-fallback");
    case Curl::multi_backend:
      return variant("multi-backend");
  }
  return {};
}

// The variables that make a program load the path's libcurl and TLS library.
Env curl_env(const TlsPath& path, const std::string& dir) {
  Env env;
  if (!dir.empty()) env.emplace_back(std::string(library_path_variable), dir);
  if (path.backend != nullptr) env.emplace_back("CURL_SSL_BACKEND", path.backend);
  return env;
}

// The one line of a TLS library that cannot take the roots.
const char* const refusal_line =
    "tolvex: GET [^ ]+ failed: libcurl's TLS library \\((GnuTLS|NSS)/[0-9.]+\\) cannot take "
    "tolvex's root certificates, so no HTTPS connection is made\n";

Env api_env(const TempDir& home, std::string url) {
  return {{"HOME", home.path()}, {"TOLVEX_API_URL", std::move(url)}, {"TOLVEX_API_TOKEN", token}};
}

void expect_bearer_on_every_request(const StandIn& service) {
  for (const RecordedRequest& request : service.journal()) {
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + token) << request.target;
  }
}

// One line on standard error for a request that never reached the service.
void expect_refused(const RunResult& result, const StandIn& service, const std::string& label,
                    const std::string& path = "/v1/me") {
  EXPECT_EQ(result.status, 1) << label;
  EXPECT_EQ(result.out, "") << label;
  const std::string context = "tolvex: GET " + path + " failed: ";
  EXPECT_TRUE(result.err.starts_with(context)) << label << ": " << result.err;
  EXPECT_GT(result.err.size(), context.size() + 1) << label;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << label << ": " << result.err;
  EXPECT_EQ(result.err.find(token), std::string::npos) << label;
  EXPECT_TRUE(service.journal().empty()) << label;
}

class Https : public ::testing::TestWithParam<TlsPath> {
 protected:
  void SetUp() override {
    const CurlDir found = curl_dir(GetParam().curl);
    if (!found.missing.empty()) GTEST_SKIP() << found.missing;
    dir_ = found.dir;
  }

  // The path's binary, or `binary` on the path's libcurl.
  RunResult tolvex(std::vector<std::string> args, Env env, std::string input = {},
                   const char* binary = nullptr) const {
    const Env curl = curl_env(GetParam(), dir_);
    env.insert(env.end(), curl.begin(), curl.end());
    return run_binary(binary != nullptr ? binary : GetParam().binary, std::move(args),
                      std::move(env), std::move(input));
  }

  // Whether the exchange went through; where the path refuses, checks the refusal instead.
  bool served(const RunResult& result, const StandIn& service, const std::string& label,
              const std::string& path = "/v1/me") const {
    if (!GetParam().refuses) {
      EXPECT_EQ(result.status, 0) << label << ": " << result.err;
      return result.status == 0;
    }
    // One line that names the TLS library, and no connection at all.
    expect_refused(result, service, label, path);
    EXPECT_THAT(result.err, ::testing::MatchesRegex(refusal_line)) << label;
    EXPECT_EQ(service.connections(), 0u) << label;
    return false;
  }

  std::string dir_;
};

INSTANTIATE_TEST_SUITE_P(TlsPaths, Https, ::testing::ValuesIn(tls_paths),
                         [](const auto& path) { return std::string(path.param.name); });

TEST_P(Https, TerminalCommandsSucceedByNameAndByAddress) {
  for (const std::string& host : hosts) {
    TempDir home;
    StandIn service(serving(Served::trusted));
    const Env env = api_env(home, https_url(service, host));

    const RunResult whoami = tolvex({"whoami"}, env);
    if (!served(whoami, service, host)) continue;
    EXPECT_NE(whoami.out.find("\"ws_standin\""), std::string::npos) << host << ": " << whoami.out;
    const RunResult start = tolvex({"start", "Secure work"}, env);
    EXPECT_EQ(start.status, 0) << host << ": " << start.err;
    const RunResult status = tolvex({"status"}, env);
    EXPECT_EQ(status.status, 0) << host << ": " << status.err;
    EXPECT_TRUE(status.out.starts_with("active: Secure work")) << host << ": " << status.out;

    EXPECT_EQ(service.journal().size(), 3u) << host;
    expect_bearer_on_every_request(service);
  }
}

TEST_P(Https, McpToolCallsShareOneConnection) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n" +
      tool_call_line(2, "whoami", json::object()) +
      tool_call_line(3, "start_session", {{"intent", "Secure work"}}) +
      tool_call_line(4, "list_my_plate", json::object()) +
      tool_call_line(5, "report_usage", {{"model", "m"}, {"input_tokens", 1}});

  for (const std::string& host : hosts) {
    TempDir home;
    StandIn service(serving(Served::trusted));
    const RunResult result = tolvex({"mcp"}, api_env(home, https_url(service, host)), input);
    EXPECT_EQ(result.status, 0) << host << ": " << result.err;

    int answered = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const json frame = json::parse(result.out.substr(start, end - start));
      if (frame["id"] == 1) continue;
      ++answered;
      EXPECT_EQ(frame["result"]["isError"], GetParam().refuses) << host << ": " << frame.dump();
    }
    EXPECT_EQ(answered, 4) << host << ": " << result.out;

    const auto journal = service.journal();
    if (GetParam().refuses) {
      EXPECT_TRUE(journal.empty()) << host;
      EXPECT_EQ(service.connections(), 0u) << host;
      continue;
    }
    ASSERT_EQ(journal.size(), 4u) << host;
    for (const RecordedRequest& request : journal) {
      EXPECT_EQ(request.connection, journal.front().connection) << host << ": " << request.target;
    }
    expect_bearer_on_every_request(service);
  }
}

TEST_P(Https, UntrustedCertificatesAreRefused) {
  const struct {
    Served served;
    const char* label;
  } cases[] = {
      {Served::other_name, "a certificate for another name"},
      {Served::expired, "an expired certificate"},
      {Served::unknown_root, "a certificate from an unknown root"},
  };
  for (const auto& c : cases) {
    for (const std::string& host : hosts) {
      TempDir home;
      StandIn service(serving(c.served));
      const RunResult result = tolvex({"whoami"}, api_env(home, https_url(service, host)));
      expect_refused(result, service, std::string(c.label) + " at " + host);
    }
  }
}

TEST_P(Https, GoesThroughTheProxyNamedByTheEnvironmentInATunnel) {
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    TempDir home;
    ConnectProxy proxy;
    StandIn service(serving(Served::trusted));
    Env env = api_env(home, https_url(service, "localhost"));
    env.emplace_back(variable, proxy.url());
    const RunResult result = tolvex({"whoami"}, env);
    if (!served(result, service, variable)) {
      EXPECT_TRUE(proxy.connections().empty()) << variable;
      continue;
    }

    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u) << variable;
    const ProxiedConnection& seen = connections.front();
    EXPECT_TRUE(seen.tunnelled) << variable;
    // Only the tunnel's end point: no token, no path, in the head or in what it relayed.
    const std::string end_point = "localhost:" + std::to_string(service.port());
    EXPECT_EQ(seen.head, "CONNECT " + end_point + " HTTP/1.1\r\nHost: " + end_point + "\r\n\r\n")
        << variable;
    EXPECT_FALSE(seen.relayed.empty()) << variable;
    EXPECT_EQ(seen.relayed.find(token), std::string::npos) << variable;
    EXPECT_EQ(seen.relayed.find("/v1"), std::string::npos) << variable;
    EXPECT_EQ(service.journal().size(), 1u) << variable;
    expect_bearer_on_every_request(service);
  }
}

TEST_P(Https, RedirectToPlainHttpElsewhereCarriesNoToken) {
  TempDir home;
  StandIn service(serving(Served::trusted));
  StandIn::Options plain;
  plain.workspace_tokens = {token};
  StandIn other(plain);
  service.script("GET", "/v1/me", Answer{307, {{"location", other.base_url() + "/v1/me"}}, ""});
  other.script("GET", "/v1/me", Answer::json(200, {{"elsewhere", true}}));

  const RunResult result = tolvex({"whoami"}, api_env(home, https_url(service, "localhost")));
  if (!served(result, service, "redirected")) return;
  EXPECT_NE(result.out.find("elsewhere"), std::string::npos) << result.out;
  expect_bearer_on_every_request(service);
  const auto journal = other.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("authorization"), std::nullopt);
}

TEST_P(Https, SystemTrustSettingsChangeNothing) {
  TempDir trust;
  write_file(trust.path() + "/root.pem", test_root_pem());
  write_file(trust.path() + "/" + tls::hashed_file_name(test_root_pem()), test_root_pem());
  const tls::Pem unrelated =
      tls::issue({.common_name = "tolvex unrelated root", .authority = true});
  TempDir unrelated_dir;
  write_file(unrelated_dir.path() + "/root.pem", unrelated.certificate);
  write_file(unrelated_dir.path() + "/" + tls::hashed_file_name(unrelated.certificate),
             unrelated.certificate);

  const auto settings = [](const std::string& dir) {
    return Env{{"SSL_CERT_FILE", dir + "/root.pem"},
               {"SSL_CERT_DIR", dir},
               {"CURL_CA_BUNDLE", dir + "/root.pem"}};
  };
  const struct {
    const char* label;
    const char* binary;  // nullptr: the test build of this path
    Env settings;
    bool trusted;
  } cases[] = {
      {"release", TOLVEX_BINARY, {}, false},
      {"release, settings naming the test root", TOLVEX_BINARY, settings(trust.path()), false},
      {"test build, settings naming another root", nullptr, settings(unrelated_dir.path()), true},
      {"test build, settings naming nothing", nullptr, settings(trust.path() + "/missing"), true},
  };
  for (const auto& c : cases) {
    TempDir home;
    StandIn service(serving(Served::trusted));
    Env env = api_env(home, https_url(service, "localhost"));
    env.insert(env.end(), c.settings.begin(), c.settings.end());
    const RunResult result = tolvex({"whoami"}, env, {}, c.binary);
    if (!c.trusted) {
      expect_refused(result, service, c.label);
    } else if (served(result, service, c.label)) {
      EXPECT_EQ(service.journal().size(), 1u) << c.label;
    }
  }
}

// A libcurl that cannot take the roots still speaks plain HTTP; the others do too.
TEST_P(Https, PlainHttpWorks) {
  TempDir home;
  StandIn::Options plain;
  plain.workspace_tokens = {token};
  StandIn service(plain);
  const RunResult result = tolvex({"whoami"}, api_env(home, service.base_url()));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"ws_standin\""), std::string::npos) << result.out;
}

// An HTTPS proxy is an HTTPS connection like any other: verified against the compiled-in roots,
// or, where libcurl's TLS library cannot take them, never made. Which proxy counts is the one
// libcurl takes for the URL: another scheme's proxy, or one that no_proxy exempts, changes nothing.
TEST_P(Https, HttpsProxyIsTrustedOnlyThroughTheCompiledInRoots) {
  const Identity& trusted = identity(Served::trusted);
  const Identity& unknown = identity(Served::unknown_root);
  StandIn::Options plain;
  plain.workspace_tokens = {token};

  // An https API in a tunnel through the proxy.
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    TempDir home;
    ConnectProxy proxy(trusted.chain, trusted.key);
    StandIn service(serving(Served::trusted));
    Env env = api_env(home, https_url(service, "localhost"));
    env.emplace_back(variable, proxy.url());
    const RunResult result = tolvex({"whoami"}, env);
    const std::string label = std::string("an https API through ") + variable;
    if (!served(result, service, label)) {
      EXPECT_TRUE(proxy.connections().empty()) << label;
      continue;
    }
    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u) << label;
    EXPECT_TRUE(connections.front().tunnelled) << label;
    EXPECT_EQ(service.journal().size(), 1u) << label;
  }

  // A plain http API, whose request goes to the proxy inside TLS; the proxy answers 405.
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
    TempDir home;
    ConnectProxy proxy(trusted.chain, trusted.key);
    StandIn service(plain);
    Env env = api_env(home, service.base_url());
    env.emplace_back(variable, proxy.url());
    const RunResult result = tolvex({"whoami"}, env);
    const std::string label = std::string("an http API through ") + variable;
    if (GetParam().refuses) {
      expect_refused(result, service, label);
      EXPECT_THAT(result.err, ::testing::MatchesRegex(refusal_line)) << label;
      EXPECT_TRUE(proxy.connections().empty()) << label;
      continue;
    }
    EXPECT_EQ(result.err, "tolvex: request failed\n") << label;
    const auto connections = proxy.connections();
    ASSERT_EQ(connections.size(), 1u) << label;
    EXPECT_TRUE(connections.front().head.starts_with("GET " + service.base_url() + "/v1/me "))
        << label << ": " << connections.front().head;
  }

  // A proxy whose certificate comes from a root that is not compiled in.
  {
    TempDir home;
    ConnectProxy proxy(unknown.chain, unknown.key);
    StandIn service(serving(Served::trusted));
    Env env = api_env(home, https_url(service, "localhost"));
    env.emplace_back("https_proxy", proxy.url());
    expect_refused(tolvex({"whoami"}, env), service, "a proxy from an unknown root");
    if (GetParam().refuses) {
      EXPECT_TRUE(proxy.connections().empty());
    }
  }

  // HTTPS proxies that libcurl does not take for this URL.
  const Env not_taken[] = {
      {{"https_proxy", "https://127.0.0.1:9"}},
      {{"http_proxy", "https://127.0.0.1:9"}, {"no_proxy", "127.0.0.1"}},
      {{"all_proxy", "https://127.0.0.1:9"}, {"NO_PROXY", "*"}},
  };
  for (const Env& proxies : not_taken) {
    TempDir home;
    StandIn service(plain);
    Env env = api_env(home, service.base_url());
    env.insert(env.end(), proxies.begin(), proxies.end());
    const RunResult result = tolvex({"whoami"}, env);
    EXPECT_EQ(result.status, 0) << proxies.front().first << ": " << result.err;
    EXPECT_EQ(service.journal().size(), 1u) << proxies.front().first;
  }
}

// A root of the tests' alone, never compiled in, a certificate it issued for localhost and
// 127.0.0.1, and a folder holding the root as SSL_CERT_FILE and SSL_CERT_DIR expect; made once.
struct SecondRoot {
  Identity served;
  std::string folder;
};

const SecondRoot& second_root() {
  static const SecondRoot second = [] {
    const tls::Pem root = tls::issue({.common_name = "tolvex second root", .authority = true});
    const tls::Pem leaf =
        tls::issue({.common_name = "localhost", .names = {"localhost", "127.0.0.1"}}, &root);
    static TempDir folder;
    write_file(folder.path() + "/root.pem", root.certificate);
    write_file(folder.path() + "/" + tls::hashed_file_name(root.certificate), root.certificate);
    return SecondRoot{{leaf.certificate, leaf.key}, folder.path()};
  }();
  return second;
}

// Every way of naming the proxy or exempting the host that libcurl reads otherwise than a plain
// reading would: a one-slash proxy URL in either case, hosts libcurl rewrites before it matches
// them against no_proxy, and an empty no_proxy beside NO_PROXY. Where libcurl takes the proxy, it
// is an HTTPS one whose root only the library's own store holds (SSL_CERT_FILE and SSL_CERT_DIR,
// the NSS database of SSL_DIR): tolvex refuses or fails verifying it, and the proxy sees no
// request. The same libcurl used directly goes through it (the control), where that store can be
// set without touching the machine's.
TEST_P(Https, ProxyFormsLibcurlTakesAreNeverTrustedThroughItsOwnStore) {
  const SecondRoot& second = second_root();
  Env trust = {{"SSL_CERT_FILE", second.folder + "/root.pem"}, {"SSL_CERT_DIR", second.folder}};
  bool control = GetParam().trusts_system_settings;
  if (GetParam().curl == Curl::nss && *TOLVEX_NSS_TRUST != '\0') {
    static const std::string database = [&] {
      static TempDir folder;
      const RunResult made =
          run_binary(TOLVEX_NSS_TRUST, {folder.path(), second.folder + "/root.pem"}, {});
      EXPECT_EQ(made.status, 0) << made.err;
      return made.status == 0 ? folder.path() : std::string();
    }();
    if (!database.empty()) {
      trust.emplace_back("SSL_DIR", database);
      control = true;
    }
  }
  StandIn::Options plain;
  plain.workspace_tokens = {token};

  const struct {
    const char* label;
    const char* host;  // in the API URL
    Env env;           // "P" stands for the proxy's port
    bool through_proxy;
  } cases[] = {
      {"one slash", "127.0.0.1", {{"http_proxy", "https:/127.0.0.1:P"}}, true},
      {"one slash, upper case", "127.0.0.1", {{"all_proxy", "HTTPS:/127.0.0.1:P"}}, true},
      {"IPv6 exempted in brackets",
       "[::1]",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", "[::1]"}},
       true},
      {"short address exempted",
       "127.1",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", "127.1"}},
       true},
      {"address as one number exempted",
       "2130706433",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", "2130706433"}},
       true},
      {"percent-encoded address exempted",
       "127.0.0.%31",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", "127.0.0.%31"}},
       true},
      {"empty no_proxy, NO_PROXY naming another host",
       "127.0.0.1",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", ""}, {"NO_PROXY", "example.com"}},
       true},
      {"empty no_proxy, NO_PROXY naming the host",
       "127.0.0.1",
       {{"http_proxy", "https://127.0.0.1:P"}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
#ifdef TOLVEX_WINDOWS_BINARY
    // Windows has one variable for both spellings: an empty no_proxy beside NO_PROXY cannot be.
    if (std::ranges::any_of(c.env, [](const auto& e) { return e.first == "NO_PROXY"; })) continue;
#endif
    ConnectProxy proxy(second.served.chain, second.served.key);
    StandIn service(plain);
    const std::string url =
        std::string("http://") + c.host + ":" + std::to_string(service.port()) + "/v1/me";
    Env env = trust;
    for (const auto& [name, value] : c.env) {
      std::string named = value;
      if (const std::size_t at = named.rfind(":P"); at != std::string::npos) {
        named.replace(at + 1, 1, std::to_string(proxy.port()));
      }
      env.emplace_back(name, named);
    }
    if (control && c.through_proxy) {
      Env direct = curl_env(GetParam(), dir_);
      direct.insert(direct.end(), env.begin(), env.end());
      const RunResult probe = run_binary(TOLVEX_CURL_PROBE, {url}, direct);
      ASSERT_EQ(probe.status, 0) << "this libcurl did not take the proxy: " << probe.err;
      ASSERT_EQ(proxy.connections().size(), 1u);
      // The URL as libcurl wrote it, its host rewritten where it rewrites hosts.
      const std::string head = proxy.connections().front().head;
      EXPECT_TRUE(head.starts_with("GET http://") && head.find("/v1/me ") != std::string::npos)
          << head;
    }
    const std::size_t before = proxy.connections().size();

    TempDir home;
    Env run_env = api_env(home, url.substr(0, url.size() - 6));
    run_env.insert(run_env.end(), env.begin(), env.end());
    const RunResult result = tolvex({"whoami"}, run_env);
    if (!c.through_proxy) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(service.journal().size(), 1u);
      EXPECT_EQ(proxy.connections().size(), before);
      continue;
    }
    expect_refused(result, service, c.label);
    const auto connections = proxy.connections();
    if (GetParam().refuses) {
      EXPECT_THAT(result.err, ::testing::MatchesRegex(refusal_line));
      EXPECT_EQ(connections.size(), before);
    }
    for (std::size_t i = before; i < connections.size(); ++i) {
      EXPECT_EQ(connections[i].head, "") << "the proxy was trusted";
    }
  }
}

// Trust that only the system's settings name: SSL_CERT_FILE and SSL_CERT_DIR lead to a root that
// is never compiled in. A libcurl built with a CA fallback trusts it when left without roots of
// its own (the control, one GET with libcurl's defaults, shows it does); tolvex never does.
TEST_P(Https, RootNamedOnlyBySystemSettingsIsRefused) {
  const SecondRoot& second = second_root();
  const std::string& trust = second.folder;
  StandIn::Options options;
  options.certificate_chain_pem = second.served.chain;
  options.private_key_pem = second.served.key;
  options.workspace_tokens = {token};

  TempDir home;
  StandIn service(options);
  const Env settings = {{"SSL_CERT_FILE", trust + "/root.pem"}, {"SSL_CERT_DIR", trust}};
  if (GetParam().trusts_system_settings) {
    ASSERT_NE(*TOLVEX_CURL_PROBE, '\0');
    Env env = curl_env(GetParam(), dir_);
    env.insert(env.end(), settings.begin(), settings.end());
    const RunResult control =
        run_binary(TOLVEX_CURL_PROBE, {https_url(service, "localhost") + "/v1/me"}, env);
    ASSERT_EQ(control.status, 0) << "this libcurl did not trust the settings: " << control.err;
    service.clear_journal();
  }
  const std::size_t connections = service.connections();
  Env env = api_env(home, https_url(service, "localhost"));
  env.insert(env.end(), settings.begin(), settings.end());
  const RunResult result = tolvex({"whoami"}, env);
  expect_refused(result, service, "a root named by SSL_CERT_FILE and SSL_CERT_DIR");
  if (GetParam().refuses) {
    EXPECT_THAT(result.err, ::testing::MatchesRegex(refusal_line));
    EXPECT_EQ(service.connections(), connections);
  }
}

// A libcurl that refuses one option, as one built without it would (the system's, through a
// shim): a refused option fails the request exactly when this hop needs it, with the one line,
// and before anything connects; a plain http hop needs none of them.
TEST(RefusedOption, FailsOnlyTheRequestsThatNeedIt) {
  if (*TOLVEX_REFUSING_CURL_DIR == '\0') GTEST_SKIP() << "the shim libcurl is built on Linux only";
  enum class Api { https, http };
  enum class Proxy { none, plain, tls };
  const struct {
    const char* label;
    const char* binary;
    CURLoption refused;
    Api api;
    Proxy proxy;
    bool served;
  } cases[] = {
      {"lookup refused", TOLVEX_TESTROOT_BINARY, CURLOPT_SSL_CTX_FUNCTION, Api::https, Proxy::none,
       false},
      {"lookup refused, plain http", TOLVEX_TESTROOT_BINARY, CURLOPT_SSL_CTX_FUNCTION, Api::http,
       Proxy::none, true},
      {"one-root blob refused", TOLVEX_TESTROOT_BINARY, CURLOPT_CAINFO_BLOB, Api::https,
       Proxy::none, false},
      {"one-root blob refused, plain http", TOLVEX_TESTROOT_BINARY, CURLOPT_CAINFO_BLOB, Api::http,
       Proxy::none, true},
      {"proxy blob refused, no proxy", TOLVEX_TESTROOT_BINARY, CURLOPT_PROXY_CAINFO_BLOB,
       Api::https, Proxy::none, true},
      {"proxy blob refused, plain proxy", TOLVEX_TESTROOT_BINARY, CURLOPT_PROXY_CAINFO_BLOB,
       Api::https, Proxy::plain, true},
      {"proxy blob refused, HTTPS proxy", TOLVEX_TESTROOT_BINARY, CURLOPT_PROXY_CAINFO_BLOB,
       Api::https, Proxy::tls, false},
      {"proxy blob refused, HTTPS proxy, plain http", TOLVEX_TESTROOT_BINARY,
       CURLOPT_PROXY_CAINFO_BLOB, Api::http, Proxy::tls, false},
      {"PEM: blob refused", TOLVEX_TESTROOT_PEM_BINARY, CURLOPT_CAINFO_BLOB, Api::https,
       Proxy::none, false},
      {"PEM: blob refused, plain http", TOLVEX_TESTROOT_PEM_BINARY, CURLOPT_CAINFO_BLOB, Api::http,
       Proxy::none, true},
      {"PEM: proxy blob refused, HTTPS proxy", TOLVEX_TESTROOT_PEM_BINARY,
       CURLOPT_PROXY_CAINFO_BLOB, Api::https, Proxy::tls, false},
      {"PEM: proxy blob refused, HTTPS proxy, plain http", TOLVEX_TESTROOT_PEM_BINARY,
       CURLOPT_PROXY_CAINFO_BLOB, Api::http, Proxy::tls, false},
      {"PEM: proxy blob refused, no proxy", TOLVEX_TESTROOT_PEM_BINARY, CURLOPT_PROXY_CAINFO_BLOB,
       Api::https, Proxy::none, true},
  };
  const Identity& trusted = identity(Served::trusted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    StandIn::Options plain;
    plain.workspace_tokens = {token};
    StandIn service(c.api == Api::https ? serving(Served::trusted) : plain);
    std::optional<ConnectProxy> proxy;
    if (c.proxy == Proxy::plain) proxy.emplace();
    if (c.proxy == Proxy::tls) proxy.emplace(trusted.chain, trusted.key);
    Env env =
        api_env(home, c.api == Api::https ? https_url(service, "localhost") : service.base_url());
    if (proxy) env.emplace_back(c.api == Api::https ? "https_proxy" : "http_proxy", proxy->url());
    env.insert(env.end(),
               {{std::string(library_path_variable), TOLVEX_REFUSING_CURL_DIR},
                {"TOLVEX_TEST_REAL_CURL", TOLVEX_REAL_CURL},
                {"TOLVEX_TEST_REFUSED_OPTION", std::to_string(static_cast<int>(c.refused))}});
    const RunResult result = run_binary(c.binary, {"whoami"}, env);
    if (c.served) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(service.journal().size(), 1u);
      continue;
    }
    expect_refused(result, service, c.label);
    EXPECT_THAT(result.err,
                ::testing::MatchesRegex(
                    "tolvex: GET /v1/me failed: libcurl's TLS library \\(OpenSSL/[^)]+\\) "
                    "cannot take tolvex's root certificates, so no HTTPS connection "
                    "is made\n"));
    EXPECT_EQ(service.connections(), 0u);
    if (proxy) {
      EXPECT_TRUE(proxy->connections().empty());
    }
  }
}

// Debian's NSS libcurl trusts what the NSS database named by SSL_DIR trusts, and cannot take
// tolvex's roots for a proxy. Through an HTTPS proxy whose root only that database holds, the
// same libcurl used directly gets through (the control); tolvex makes no connection at all.
TEST(NssCurl, HttpsProxyTrustedOnlyByItsDatabaseIsRefused) {
  if (*TOLVEX_NSS_CURL_DIR == '\0')
    GTEST_SKIP() << "Debian's NSS libcurl (libcurl3-nss) is not installed";
  if (*TOLVEX_NSS_TRUST == '\0') GTEST_SKIP() << "NSS's headers (libnss3-dev) are not installed";
  const tls::Pem root = tls::issue({.common_name = "tolvex NSS-only root", .authority = true});
  const tls::Pem leaf =
      tls::issue({.common_name = "localhost", .names = {"localhost", "127.0.0.1"}}, &root);
  TempDir database;
  write_file(database.path() + "/root.pem", root.certificate);
  const RunResult made =
      run_binary(TOLVEX_NSS_TRUST, {database.path(), database.path() + "/root.pem"}, {});
  ASSERT_EQ(made.status, 0) << made.err;

  ConnectProxy proxy(leaf.certificate, leaf.key);
  StandIn::Options plain;
  plain.workspace_tokens = {token};
  StandIn service(plain);
  const Env nss = {{std::string(library_path_variable), TOLVEX_NSS_CURL_DIR},
                   {"SSL_DIR", database.path()},
                   {"http_proxy", proxy.url()}};
  // The proxy answers the request itself (405): the transfer went through it.
  const RunResult control = run_binary(TOLVEX_CURL_PROBE, {service.base_url() + "/v1/me"}, nss);
  ASSERT_EQ(control.status, 0) << "the NSS libcurl did not trust its database: " << control.err;
  ASSERT_EQ(proxy.connections().size(), 1u);

  TempDir home;
  Env env = api_env(home, service.base_url());
  env.insert(env.end(), nss.begin(), nss.end());
  const RunResult result = run_binary(TOLVEX_BINARY, {"whoami"}, env);
  expect_refused(result, service, "a proxy trusted by the NSS database");
  EXPECT_THAT(result.err, ::testing::MatchesRegex(refusal_line));
  EXPECT_EQ(proxy.connections().size(), 1u);
}

// The system's own trust store holding the test root, in its folder under the hashed name OpenSSL
// looks up and in its bundle file, swapped in by a bind mount in a mount namespace of the test's
// own. curl(1) in the same namespace trusts the stand-in, so the store really holds the root; the
// release binary must still refuse it.
TEST(Https, RootAddedToTheSystemTrustStoreIsNotTrusted) {
  namespace fs = std::filesystem;
  const std::string folder = "/etc/ssl/certs";
  const std::string bundle = folder + "/ca-certificates.crt";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no " << folder;
  std::vector<std::string> unshare = {"--mount"};
  if (::geteuid() != 0) unshare.push_back("--map-root-user");
  RunOptions probe;
  probe.args = unshare;
  probe.args.push_back("true");
  try {
    if (run("unshare", probe).status != 0) GTEST_SKIP() << "mount namespaces are not allowed here";
  } catch (const std::exception& error) {
    GTEST_SKIP() << error.what();
  }

  try {
    RunOptions version;
    version.args = {"--version"};
    run("curl", version);
  } catch (const std::exception&) {
    GTEST_SKIP() << "curl is not installed";
  }

  TempDir store;
  const std::string root_file = store.path() + "/tolvex-test-root.pem";
  write_file(root_file, test_root_pem());
  fs::create_symlink("tolvex-test-root.pem",
                     store.path() + "/" + tls::hashed_file_name(test_root_pem()));
  const std::string system_roots = fs::exists(bundle) ? read_file(bundle) : std::string();
  write_file(store.path() + "/ca-certificates.crt", system_roots + test_root_pem());

  // `command` with the store mounted over the system's folder; 77 when the mount fails.
  const auto in_namespace = [&](std::vector<std::string> command, Env env) {
    RunOptions options;
    options.args = unshare;
    options.args.insert(options.args.end(), {"sh", "-c", R"(mount --bind "$0" "$1" || exit 77
shift
exec "$@")",
                                             store.path(), folder});
    options.args.insert(options.args.end(), command.begin(), command.end());
    options.env = std::move(env);
    return run("unshare", options);
  };

  TempDir home;
  StandIn service(serving(Served::trusted));
  const std::string url = https_url(service, "localhost");
  const RunResult control = in_namespace(
      {"curl", "-sS", "-H", std::string("authorization: Bearer ") + token, url + "/v1/me"},
      {{"HOME", home.path()}});
  if (control.status == 77) GTEST_SKIP() << "cannot mount in the namespace: " << control.err;
  ASSERT_EQ(control.status, 0) << "curl did not trust the changed store: " << control.err;
  ASSERT_NE(control.out.find("\"ws_standin\""), std::string::npos) << control.out;
  service.clear_journal();

  const RunResult result = in_namespace({TOLVEX_BINARY, "whoami"}, api_env(home, url));
  expect_refused(result, service, "a root in the system trust store");
}

}  // namespace
}  // namespace tolvex::testing
