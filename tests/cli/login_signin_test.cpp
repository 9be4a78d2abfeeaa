// `tolvex login` through the built binary. A fake `xdg-open` (`open` on macOS) first on PATH
// records the URL it is given (and the descriptors it inherited), and the test plays the browser:
// it asks the stand-in's web app for the sign-in page, which redirects to the CLI's loopback
// callback, and sends that request itself, byte by byte.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "support/binary_under_test.hpp"
#include "support/fake_opener.hpp"
#include "support/http_client.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/refusing_port.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string signed_in_page =
    "<!doctype html><meta charset=\"utf-8\"><title>Tolvex</title><body "
    "style=\"font-family:system-ui;display:grid;place-items:center;height:100vh;margin:0\"><div "
    "style=\"text-align:center\"><h1>You're signed in</h1><p>Return to your terminal — you can "
    "close this tab.</p></div>";
const std::string answer_200 =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 268\r\n"
    "Connection: close\r\n\r\n" +
    signed_in_page;
const std::string answer_404 =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
    "Connection: close\r\n\r\nnot found";

// What the sign-in says on standard error once it has handed `url` to the browser.
std::string opening_browser(const std::string& url) {
  return "Opening your browser to approve this terminal…\nIf nothing opens, visit:\n\n    " + url +
         "\n\n";
}

std::string request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Everything the CLI's listener answers to `bytes` sent on a fresh connection.
std::string call_back(std::uint16_t port, std::string_view bytes) {
  RawClient client(port);
  client.send(bytes);
  return client.read_until_close();
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fake_opener(bin.path());
    set_hostname_script("printf 'test-box\\n'");
  }

  void set_hostname_script(const std::string& body) {
    write_file(bin.path() + "/hostname", "#!/bin/sh\n" + body + "\n", 0755);
  }

  std::string opener_log() const { return bin.path() + "/opened"; }
  std::string credentials() const { return home.path() + "/.config/tolvex/credentials"; }

  Env env() const {
    return {{"HOME", home.path()},
            {"PATH", bin.path() + ":" + std::getenv("PATH")},
            {"FAKE_OPENER_LOG", opener_log()},
            {"TOLVEX_API_URL", service.base_url()},
            {"TOLVEX_APP_URL", service.base_url()}};
  }

  static void set(Env& env, const std::string& name, std::string value) {
    for (auto& [key, old] : env) {
      if (key == name) {
        old = std::move(value);
        return;
      }
    }
    env.emplace_back(name, std::move(value));
  }

  // Starts `tolvex login`; `limits` are shell commands (ulimit) run just before it.
  std::unique_ptr<Child> start(std::vector<std::string> args, Env environment,
                               const std::string& limits = {}) {
    fs::remove(opener_log());
    RunOptions options;
    options.args = {"login"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(environment);
    options.timeout = std::chrono::seconds(30);
    if (limits.empty()) return std::make_unique<Child>(TOLVEX_BINARY, options);
    options.args.insert(options.args.begin(),
                        {"-c", limits + " && exec \"$0\" \"$@\"", TOLVEX_BINARY});
    return std::make_unique<Child>("/bin/sh", options);
  }

  // The URL handed to the browser opener, once it has run; empty if it never does.
  std::string opened_url() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(opener_log())) return read_file(opener_log());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  static std::uint16_t port_of(const std::string& browser_url) {
    const auto at = browser_url.find("?port=");
    return at == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoi(browser_url.substr(at + 6)));
  }

  // What the web app does once the user approves: the callback target with a fresh code.
  static std::string approve(const std::string& browser_url) {
    const auto page = http_get(browser_url);
    if (!page || page->status != 302) return {};
    const std::string location = page->header("location").value_or("");
    const auto at = location.find("/callback?");
    return at == std::string::npos ? std::string() : location.substr(at);
  }

  std::optional<RecordedRequest> exchange_request() const {
    for (const auto& request : service.journal()) {
      if (request.method == "POST" && request.target == "/v1/auth/cli/exchange") return request;
    }
    return std::nullopt;
  }

  // A whole sign-in with the stand-in approving at once.
  RunResult sign_in(std::vector<std::string> args, Env environment,
                    const std::string& limits = {}) {
    auto child = start(std::move(args), std::move(environment), limits);
    const std::string url = opened_url();
    const std::string target = approve(url);
    EXPECT_FALSE(target.empty()) << url;
    if (!target.empty()) {
      EXPECT_EQ(call_back(port_of(url), request(target)), answer_200);
    }
    return child->wait();
  }

  TempDir home, bin;
  StandIn service;
};

TEST_F(Login, BrowserUrlAsksForReportOnlyScopeOnlyForTheExactFlag) {
  const struct {
    std::vector<std::string> args;
    std::string app_url_suffix;
    bool report_only;
  } cases[] = {
      {{}, "", false},
      {{"--report-only"}, "", true},
      {{"extra", "--report-only", "more"}, "/", true},
      {{"--report-only=1"}, "", false},
      {{"--REPORT-ONLY"}, "//", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.front());
    Env environment = env();
    set(environment, "TOLVEX_APP_URL", service.base_url() + c.app_url_suffix);
    auto child = start(c.args, environment);
    const std::string url = opened_url();
    const std::uint16_t port = port_of(url);
    ASSERT_NE(port, 0) << url;
    const std::string expected = service.base_url() + "/cli-auth?port=" + std::to_string(port) +
                                 (c.report_only ? "&scope=report_only" : "");
    EXPECT_EQ(url, expected);

    EXPECT_EQ(call_back(port, request(approve(url))), answer_200);
    const RunResult result = child->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, opening_browser(expected));
    const std::string scope = c.report_only ? "report_only" : "workspace";
    EXPECT_TRUE(result.out.starts_with("✓  signed in (" + scope + " scope)")) << result.out;
  }
}

TEST_F(Login, PasswordInTheAppUrlIsNotShown) {
  // The browser gets the URL as it is; the terminal, which may be recorded, does not.
  Env environment = env();
  const std::string base = service.base_url();
  set(environment, "TOLVEX_APP_URL", "http://user:pw@" + base.substr(base.find("//") + 2));
  auto child = start({}, environment);
  const std::string url = opened_url();
  EXPECT_TRUE(url.starts_with("http://user:pw@127.0.0.1:")) << url;
  const std::uint16_t port = port_of(url);
  EXPECT_EQ(call_back(port, request(approve(base + url.substr(url.find("/cli-auth"))))),
            answer_200);
  const RunResult result = child->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("    http://***@127.0.0.1:"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("pw"), std::string::npos) << result.err;
}

TEST_F(Login, TheBrowserGetsTheAppUrlWithWhatAUrlMayNotHoldEncoded) {
  // On Windows the URL handler's command line holds the URL in quotes: a quote in the URL ended
  // them, and what followed became arguments of the browser's own.
  const std::string base = service.base_url();
  const std::string authority = base.substr(base.find("//") + 2);
  const struct {
    std::string app_url, opened_app_url;
  } cases[] = {
      {base + R"(/a "b" --injected-flag)", base + "/a%20%22b%22%20--injected-flag"},
      {base + "/\\x\x1b[31m\xc3\xa9%", base + "/%5Cx%1B[31m%C3%A9%25"},
      {"HTTP://" + authority, "HTTP://" + authority},
      {"hTTpS://" + authority, "hTTpS://" + authority},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_url);
    Env environment = env();
    set(environment, "TOLVEX_APP_URL", c.app_url);
    auto child = start({}, environment);
    const std::string url = opened_url();
    const std::uint16_t port = port_of(url);
    ASSERT_NE(port, 0) << url;
    const std::string expected = c.opened_app_url + "/cli-auth?port=" + std::to_string(port);
    // Wine's URL handler writes the scheme in lower case on its way to the opener.
    const auto scheme_lowered = [](const std::string& u) {
      const std::size_t scheme_end = u.find(':') + 1;
      return text::ascii_lower(u.substr(0, scheme_end)) + u.substr(scheme_end);
    };
    EXPECT_EQ(scheme_lowered(url), scheme_lowered(expected));
    EXPECT_EQ(call_back(port, request(approve(base + url.substr(url.find("/cli-auth"))))),
              answer_200);
    const RunResult result = child->wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, opening_browser(expected));
  }
}

TEST_F(Login, AnAppUrlThatIsNoWebAddressIsShownNotOpened) {
  // Handed over, it would open a file, or start a program, instead of a browser.
  Env environment = env();
  set(environment, "TOLVEX_APP_URL", "file:///etc/\"x");
  RunOptions options;
  options.args = {"login"};
  options.env = environment;
  // Nothing will call back: the sign-in is ended once it has had ample time to start an opener.
  options.timeout = std::chrono::seconds(10);
  const RunResult result = run(TOLVEX_BINARY, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_TRUE(result.err.starts_with(
      "Not opening a browser: TOLVEX_APP_URL is not an http or https address.\n"
      "To approve this terminal, visit:\n\n    file:///etc/%22x/cli-auth?port="))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\n\n")) << result.err;
  EXPECT_FALSE(fs::exists(opener_log()));
}

TEST_F(Login, CallbackAnswersStrayRequestsWith404AndWaitsOn) {
  auto child = start({}, env());
  const std::string url = opened_url();
  const std::uint16_t port = port_of(url);
  const std::string target = approve(url);
  ASSERT_TRUE(target.starts_with("/callback?code=")) << target;
  const std::string code = target.substr(15);

  for (const std::string& stray : std::vector<std::string>{
           "/callback?code=bad!&code=" + code,
           "/callback?codex=1",
           "/callback?code=a%41",
           "/callback?code=a.b",
           "/callback?code=a+b",
           "/callback?code=",
           "/callback",
           "/favicon.ico",
       }) {
    EXPECT_EQ(call_back(port, request(stray)), answer_404) << stray;
  }
  { RawClient silent(port); }  // connects and closes without a byte
  EXPECT_EQ(call_back(port, "POST /callback?state=xyz&code=" + code + " HTTP/1.1\r\n\r\n"),
            answer_200);

  const RunResult result = child->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  const auto exchange = exchange_request();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->json().value_or(nullptr)["code"], code);
}

TEST_F(Login, ExchangeSendsTheCodeAndTheDeviceNameWithoutAuthorization) {
  const struct {
    std::string hostname_script;
    std::string device_name;  // as JSON
  } cases[] = {
      {"printf 'test-box\\n'", "\"CLI on test-box\""},
      {"printf '\\t big box \\n'; exit 3", "\"CLI on big box\""},  // the status is ignored
      {"printf ' \\t\\n'", "null"},
      {"printf 'bad\\377name\\n'", "null"},
      {"exit 1", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname_script);
    service.clear_journal();
    set_hostname_script(c.hostname_script);
    const RunResult result = sign_in({}, env());
    EXPECT_EQ(result.status, 0) << result.err;
    const auto exchange = exchange_request();
    ASSERT_TRUE(exchange);
    const std::string code = service.state()->exchanges.back().code;
    EXPECT_EQ(exchange->body, "{\"code\":\"" + code + "\",\"device_name\":" + c.device_name + "}");
    EXPECT_EQ(exchange->header("authorization"), std::nullopt);
    EXPECT_EQ(exchange->header("content-type"), "application/json");
  }
}

TEST_F(Login, StoresTokenAndApiUrlForLaterCommands) {
  Env environment = env();
  set(environment, "TOLVEX_API_URL", service.base_url() + "///");
  const RunResult result = sign_in({}, environment);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string token = service.state()->exchanges.back().token;

  EXPECT_EQ(result.out, "✓  signed in (workspace scope) — token saved to " + credentials() +
                            "\n   revoke it any time in Settings → Security → API tokens\n");
  EXPECT_EQ(read_file(credentials()),
            "{\"token\":\"" + token + "\",\"api_url\":\"" + service.base_url() + "\"}\n");
  struct stat info {};
  ASSERT_EQ(::stat(credentials().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  service.clear_journal();
  RunOptions whoami;
  whoami.args = {"whoami"};
  whoami.env = {{"HOME", home.path()}};
  const RunResult later = run(TOLVEX_BINARY, whoami);
  EXPECT_EQ(later.status, 0) << later.err;
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/v1/me");
  EXPECT_EQ(journal[0].header("authorization"), "Bearer " + token);
}

TEST_F(Login, TokenAndScopeComeFromTheExchangeAnswer) {
  Answer html_error;
  html_error.status = 500;
  html_error.body = "<html>oops</html>";
  const struct {
    Answer answer;
    std::string failure;  // empty: signs in
    std::string scope;
    std::string stored_token;
  } cases[] = {
      {Answer::json(200, {{"token", "tv_plain"}}), "", "workspace", "tv_plain"},
      {Answer::json(201, {{"token", ""}, {"scope", "custom"}, {"x", 1}}), "", "custom", ""},
      {Answer::json(200, {{"token", "tv_x"}, {"scope", 7}}), "", "workspace", "tv_x"},
      {Answer::json(200, {{"token", 5}, {"scope", "workspace"}}), "exchange response had no token",
       "", ""},
      {Answer::json(200, nlohmann::json::array({"token"})), "exchange response had no token", "",
       ""},
      {html_error, "request failed", "", ""},
      {Answer::error(403, "denied", "approval was withdrawn"), "approval was withdrawn", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    fs::remove_all(home.path() + "/.config");
    service.script("POST", "/v1/auth/cli/exchange", c.answer);
    const RunResult result = sign_in({}, env());
    if (c.failure.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(result.out.starts_with("✓  signed in (" + c.scope + " scope) — ")) << result.out;
      EXPECT_TRUE(read_file(credentials()).starts_with("{\"token\":\"" + c.stored_token + "\","));
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(result.err.ends_with("\ntolvex: " + c.failure + "\n")) << result.err;
      EXPECT_EQ(result.out, "");
      EXPECT_FALSE(fs::exists(credentials()));
    }
  }
}

TEST_F(Login, UsedCodeFailsWithTheServiceMessage) {
  auto child = start({}, env());
  const std::string url = opened_url();
  const std::string target = approve(url);
  const std::string code = target.substr(target.find("code=") + 5);
  // Someone else trades the code first.
  const auto taken = http_request("POST", service.base_url() + "/v1/auth/cli/exchange",
                                  {{"content-type", "application/json"}},
                                  "{\"code\":\"" + code + "\",\"device_name\":null}");
  ASSERT_TRUE(taken && taken->status == 200);

  EXPECT_EQ(call_back(port_of(url), request(target)), answer_200);
  const RunResult result = child->wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("\ntolvex: this sign-in code is invalid or was already used\n"))
      << result.err;
  EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(Login, ExchangeWithoutAnswerFailsWithTheCause) {
  const RefusingPort refusing;
  Env environment = env();
  set(environment, "TOLVEX_API_URL", refusing.url());
  const RunResult result = sign_in({}, environment);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("\ntolvex: token exchange request failed: "), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(credentials()));
}

// Sends `size` bytes without a line feed, until done or the listener closes the connection.
void send_endless_line(std::uint16_t port, std::size_t size) {
  const FileDescriptor fd = connect_loopback(port);
  ASSERT_TRUE(fd);
  const timeval send_limit{10, 0};  // a listener that stops reading must not hang the test
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  const std::string chunk = "GET /callback?code=" + std::string(1 << 20, 'a');
  for (std::size_t sent = 0; sent < size;) {
    const ssize_t n = send_some(fd.get(), chunk.data(), chunk.size());
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

TEST_F(Login, StrayFaultyAndIdleConnectionsDoNotStopTheSignIn) {
  auto child = start({}, env());
  const std::string url = opened_url();
  const std::uint16_t port = port_of(url);
  ASSERT_NE(port, 0) << url;

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(port));
  {
    const FileDescriptor reset = connect_loopback(port);
    ASSERT_TRUE(reset);
    ASSERT_EQ(send_some(reset.get(), "GET /callback?co", 16), 16);
    const linger abort{1, 0};
    ::setsockopt(reset.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  EXPECT_EQ(call_back(port, "GET /callback?code=abc\xff HTTP/1.1\r\n\r\n"), answer_404);
  const std::optional<long> memory_before = peak_memory_kib(child->pid());
  for (int i = 0; i < 4; ++i) send_endless_line(port, std::size_t{64} << 20);
  const std::optional<long> memory_after = peak_memory_kib(child->pid());

  EXPECT_EQ(call_back(port, request(approve(url))), answer_200);
  const RunResult result = child->wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(exchange_request());
  // Each line was cut off after 8 KiB instead of being held whole.
  ASSERT_TRUE(memory_before && memory_after);
  EXPECT_LT(*memory_after - *memory_before, 16 * 1024) << *memory_before << " KiB before";
}

TEST_F(Login, EachConnectionBeyondThirtyTwoClosesTheIdlestOne) {
  // Sixty-four idle connections alone do not show this: the browser gets in either way. What
  // shows it is which connections the listener closes once 32 are open.
  auto child = start({}, env());
  const std::string url = opened_url();
  const std::uint16_t port = port_of(url);
  ASSERT_NE(port, 0) << url;
  // Once the loopback has delivered what was sent (a moment: under load it may be deferred, and
  // a new connection overtake it) and the listener has answered a stray request, it has taken
  // the connections made before and read what they sent. With at most 31 others open, that
  // request closes no other connection.
  const auto settle = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call_back(port, request("/favicon.ico")), answer_404);
  };

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 31; ++i) clients.push_back(std::make_unique<RawClient>(port));
  settle();
  clients[0]->send("GET /callback?co");  // the oldest connection is now the latest active one
  settle();
  for (int i = 0; i < 9; ++i) clients.push_back(std::make_unique<RawClient>(port));

  // The 32nd fits; each of the eight after it closes the idlest one left. Once those eight are
  // closed nothing else will be, so a short wait tells the open ones apart.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen, expected;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const bool idlest = i >= 1 && i <= 8;
    expected += idlest ? 'x' : '.';
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const auto wait =
        idlest ? std::max(left, std::chrono::milliseconds(1)) : std::chrono::milliseconds(50);
    seen += clients[i]->closed_by_server(wait) ? 'x' : '.';
  }
  EXPECT_EQ(seen, expected) << "x: closed by the listener";

  EXPECT_EQ(call_back(port, request(approve(url))), answer_200);
  const RunResult result = child->wait();
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(Login, BrowserOpenerInheritsNoSocket) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to list descriptors in";
  const RunResult result = sign_in({}, env());
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string descriptors = read_file(opener_log() + ".fds");
  EXPECT_NE(descriptors.find(" 2 -> "), std::string::npos) << descriptors;  // the listing worked
  EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
}

TEST_F(Login, SaveRefusedMidWriteKeepsThePreviousCredentials) {
  const std::string previous = "{\"token\":\"tv_previous\",\"api_url\":\"https://old\"}\n";
  fs::create_directories(home.path() + "/.config/tolvex");
  write_file(credentials(), previous, 0600);
  // Past the file-size limit of 512 bytes set below; the one-byte probe before listening fits.
  service.script("POST", "/v1/auth/cli/exchange",
                 Answer::json(200, {{"token", "tv_" + std::string(4000, 'x')}}));
  const RunResult result = sign_in({}, env(), "ulimit -f 1");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("\ntolvex: File too large (os error 27)\n")) << result.err;
  EXPECT_EQ(read_file(credentials()), previous);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.path() + "/.config/tolvex")) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"credentials"});
}

TEST_F(Login, UnusableCredentialsPathFailsBeforeListeningOrOpeningTheBrowser) {
  const std::string cannot_save = "tolvex: cannot save credentials to " + credentials() + ": ";
  const struct {
    std::optional<std::string> home;
    std::function<void()> prepare;
    std::string err_start;
    bool as_root = true;  // root writes into read-only directories
  } cases[] = {
      {std::nullopt, [] {}, "tolvex: HOME is not set: environment variable not found\n"},
      {"\xff", [] {}, "tolvex: HOME is not set: environment variable was not valid unicode: "},
      {home.path(), [&] { fs::create_directories(credentials()); },
       cannot_save + "Is a directory (os error 21)\n"},
      {home.path(), [&] { write_file(home.path() + "/.config", "a file"); },
       cannot_save + "Not a directory (os error 20)\n"},
      {home.path(),
       [&] {
         fs::create_directories(home.path() + "/.config/tolvex");
         fs::permissions(home.path() + "/.config/tolvex", fs::perms::owner_read);
       },
       cannot_save + "Permission denied (os error 13)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_start);
    if (!c.as_root && ::geteuid() == 0) continue;
    c.prepare();
    RunOptions options;
    options.args = {"login"};
    options.env = env();
    options.timeout = std::chrono::seconds(10);
    std::erase_if(options.env, [](const auto& entry) { return entry.first == "HOME"; });
    if (c.home) options.env.emplace_back("HOME", *c.home);
    const RunResult result = run(TOLVEX_BINARY, options);
    EXPECT_EQ(result.status, 1);
    // The failure is the whole of stderr: no URL was announced, so nothing was listening.
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_FALSE(fs::exists(opener_log()));
    EXPECT_FALSE(exchange_request());
    if (fs::exists(home.path() + "/.config/tolvex")) {
      fs::permissions(home.path() + "/.config/tolvex", fs::perms::owner_all);
    }
    fs::remove_all(home.path() + "/.config");
  }
}

}  // namespace
}  // namespace tolvex::testing
