// tolvex: process entry, command dispatch, and the texts the program prints about itself.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "api/credentials.hpp"
#include "build_config.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "login/login.hpp"
#include "mcp/server.hpp"
#include "session/commands.hpp"

namespace tolvex {
namespace {

const std::string version_line = std::string("tolvex ") + config::version + "\n";

void print_logo() {
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  const std::string yellow = tty ? "\x1b[33m" : "";
  const std::string cyan = tty ? "\x1b[36m" : "";
  const std::string bold = tty ? "\x1b[1m" : "";
  const std::string reset = tty ? "\x1b[0m" : "";
  output::err("\n      " + cyan + "\\" + reset + " " + yellow + "|" + reset + " " + cyan + "/" +
              reset + "\n   " + yellow + "──" + reset + " " + bold + "(T)" + reset + " " + yellow +
              "──" + reset + "    tolvex " + config::version +
              " — work intelligence for humans and agents\n      " + cyan + "/" + reset + " " +
              yellow + "|" + reset + " " + cyan + "\\" + reset + "\n\n");
}

void print_usage_body() {
  output::err(
      std::string(
          "USAGE:\n"
          "  tolvex login [--report-only]   Sign in via your browser (saves a token locally)\n"
          "  tolvex logout           Remove the locally saved token\n"
          "  tolvex mcp              Serve Tolvex as an MCP stdio server (for Claude Code, "
          "Cursor, ...)\n"
          "  tolvex start [--no-plate] <intent>   Start a work session (--no-plate keeps it "
          "off My Plate)\n"
          "  tolvex stop             Close your current session\n"
          "  tolvex pause | resume   Pause / resume\n"
          "  tolvex status           What's running right now\n"
          "  tolvex whoami           Print the actor/workspace behind the current token\n"
          "  tolvex version          Print the CLI version\n"
          "\n"
          "ENV:\n"
          "  TOLVEX_API_TOKEN   ") +
      config::token_prefix +
      " API token (overrides the `tolvex login` credential)\n"
      "  TOLVEX_API_URL     API base URL (default: " +
      config::default_api_url +
      ")\n"
      "  TOLVEX_APP_URL     Web app URL for `tolvex login` (default: " +
      config::default_app_url + ")\n");
}

void print_usage() {
  output::err(std::string("tolvex ") + config::version + " — Tolvex CLI for AI agents\n\n");
  print_usage_body();
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Runs the command named by `word`; nullopt when there is no such command.
std::optional<Status> dispatch(std::string_view word, const std::vector<std::string>& rest) {
  if (word == "mcp") return mcp::run_mcp();
  if (word == "login") return login::run_login(rest);
  if (word == "logout") return api::run_logout();
  if (word == "start") return session::run_start(join_words(rest));
  if (word == "stop") return session::run_session_verb("close");
  if (word == "pause" || word == "resume" || word == "status")
    return session::run_session_verb(word);
  if (word == "whoami") return session::run_whoami();
  return std::nullopt;
}

int run(int argc, char** argv) {
  // Arguments that are not UTF-8 are read with U+FFFD in place of the bad bytes, so that they can
  // never reach a JSON body as invalid text.
  const std::string word = argc > 1 ? text::to_utf8_lossy(argv[1]) : std::string();
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) rest.push_back(text::to_utf8_lossy(argv[i]));

  if (word.empty()) {
    print_logo();
    print_usage_body();
    return 0;
  }
  if (word == "-v" || word == "-V" || word == "version" || word == "--version") {
    output::out(version_line);
    return 0;
  }
  const auto status = dispatch(word, rest);
  if (!status) {
    print_usage();
    return 2;
  }
  if (!*status) {
    // Messages may carry text from the service; it must not be able to drive the terminal.
    output::err("tolvex: " + text::terminal_safe(status->error().to_string()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  // A closed pipe must be an ordinary write failure, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file-size limit: a failure with a message, not a silent end.
  std::signal(SIGXFSZ, SIG_IGN);
  return tolvex::run(argc, argv);
}
