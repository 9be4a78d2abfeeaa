#include "login/login.hpp"

#include <algorithm>
#include <optional>

#include "api/client.hpp"
#include "api/credentials.hpp"
#include "api/http.hpp"
#include "api/url.hpp"
#include "build_config.hpp"
#include "core/env.hpp"
#include "core/output.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "json/access.hpp"
#include "login/listener.hpp"
#include "login/processes.hpp"

namespace tolvex::login {
namespace {

constexpr std::string_view report_only_flag = "--report-only";
constexpr std::string_view exchange_path = "/v1/auth/cli/exchange";
constexpr std::string_view exchange_failed = "token exchange request failed";
constexpr std::string_view no_token = "exchange response had no token";
constexpr std::string_view default_scope = "workspace";
constexpr std::string_view opening_browser =
    "Opening your browser to approve this terminal…\nIf nothing opens, visit:\n\n    ";
constexpr std::string_view not_opening_browser =
    "Not opening a browser: TOLVEX_APP_URL is not an http or https address.\n"
    "To approve this terminal, visit:\n\n    ";

std::string url_from_env(const char* name, const char* fallback) {
  return api::without_trailing_slashes(env::get(name).value_or(fallback));
}

// Trades the one-time code at the service; the body of its successful answer.
Result<json::Value> exchange_code(const std::string& api_url, const std::string& code) {
  json::Value device_name = nullptr;
  if (auto host = host_name()) device_name = "CLI on " + *host;
  // Members go out in sorted order, which is also the documented one: code, device_name.
  const json::Value body = {{"code", code}, {"device_name", std::move(device_name)}};
  api::HttpClient client;  // unauthenticated: the caller has no token yet
  auto outcome =
      api::exchange(client, "POST", api_url + std::string(exchange_path), std::nullopt, &body);
  if (!outcome) {
    return std::unexpected(std::move(outcome.error()).context(std::string(exchange_failed)));
  }
  return api::body_or_service_error(std::move(outcome));
}

}  // namespace

Status run_login(std::span<const std::string> args) {
  const bool report_only = std::ranges::find(args, report_only_flag) != args.end();
  const std::string api_url = url_from_env("TOLVEX_API_URL", config::default_api_url);
  const std::string app_url = url_from_env("TOLVEX_APP_URL", config::default_app_url);
  // Before anything is issued: a token that cannot be stored would be lost, its code spent.
  TOLVEX_TRY_ASSIGN(const std::string path, api::credentials_path());
  TOLVEX_TRY(api::check_credentials_writable());

  TOLVEX_TRY_ASSIGN(auto listener, CallbackListener::open());
  TOLVEX_TRY_ASSIGN(const auto port, listener.port());

  std::string url = app_url + "/cli-auth?port=" + std::to_string(port);
  if (report_only) url += "&scope=report_only";
  // What TOLVEX_APP_URL holds that a URL may not (a quote would end the argument on Windows'
  // command line of the browser, a control would drive the terminal) goes encoded, to both.
  const std::string browser_url = percent::encode_url(url);
  const bool to_browser = is_web_address(browser_url);
  output::err(std::string(to_browser ? opening_browser : not_opening_browser) +
              api::without_userinfo(browser_url) + "\n\n");
  if (to_browser) open_in_browser(browser_url);

  TOLVEX_TRY_ASSIGN(const std::string code,
                    wait_for_callback(listener, std::chrono::steady_clock::now() + approval_limit));

  TOLVEX_TRY_ASSIGN(const json::Value body, exchange_code(api_url, code));
  const std::string* token = json::string_member(&body, "token");
  if (!token) return fail(std::string(no_token));
  TOLVEX_TRY(api::save_credentials(*token, api_url));

  // The scope comes from the service; it must not be able to drive the terminal.
  const std::string scope = text::terminal_safe(json::string_or(&body, "scope", default_scope));
  return output::out("✓  signed in (" + scope + " scope) — token saved to " +
                     text::to_utf8_lossy(path) +
                     "\n   revoke it any time in Settings → Security → API tokens\n");
}

Status run_logout() {
  TOLVEX_TRY_ASSIGN(const std::string path, api::credentials_path());
  TOLVEX_TRY_ASSIGN(const api::Removal removal, api::remove_credentials());
  const std::string shown = text::to_utf8_lossy(path);
  switch (removal.outcome) {
    case api::Removal::Outcome::absent:
      return output::out("not signed in (no " + shown + ")\n");
    case api::Removal::Outcome::not_credentials:
      return output::out("not signed in (" + shown + " leads to " +
                         text::to_utf8_lossy(removal.file) +
                         ", which is not a credentials file; left as it is)\n");
    case api::Removal::Outcome::removed:
      break;
  }
  std::string said = "✓  signed out — removed " + text::to_utf8_lossy(removal.file) + "\n";
  if (removal.emptied_links > 0) {
    said += "   the token was also removed from " + std::to_string(removal.emptied_links) +
            " other link(s) to that file\n";
  }
  if (removal.kept_links > 0) {
    said += "   that file is not a credentials file: its content stays under its " +
            std::to_string(removal.kept_links) + " other name(s)\n";
  }
  return output::out(
      said + "   the token itself stays valid until revoked in Settings → Security → API tokens\n");
}

}  // namespace tolvex::login
