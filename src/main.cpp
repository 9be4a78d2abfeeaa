// tolvex: process entry, command dispatch, and the texts the program prints about itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "api/preload.hpp"
#include "build_config.hpp"
#include "core/error.hpp"
#include "core/output.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "login/login.hpp"
#include "mcp/loop.hpp"
#include "session/commands.hpp"

namespace tolvex {
namespace {

const std::string version_line = std::string("tolvex ") + config::version + "\n";

void print_logo() {
  const output::StderrColour colour;
  const bool tty = colour.on();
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

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

using Arguments = std::vector<std::string>;

// One line of the usage text and what its words run. This table is the one list of what tolvex
// offers: the usage is printed from it, and the tests hold the manual page, the completions and
// the README to it.
struct Command {
  std::string_view words;      // the command word, or several joined by " | "
  std::string_view arguments;  // as the usage shows them; empty when there are none
  std::string_view help;       // one line
  Status (*run)(std::string_view word, const Arguments& rest);
};

constexpr Command commands[] = {
    {"login", "[--report-only]", "Sign in via your browser (saves a token locally)",
     [](std::string_view, const Arguments& rest) { return login::run_login(rest); }},
    {"logout", "", "Remove the locally saved token",
     [](std::string_view, const Arguments&) { return login::run_logout(); }},
    {"mcp", "", "Serve Tolvex as an MCP stdio server (for Claude Code, Cursor, ...)",
     [](std::string_view, const Arguments&) { return mcp::run_mcp(); }},
    {"start", "[--no-plate] <intent>", "Start a work session (--no-plate keeps it off My Plate)",
     [](std::string_view, const Arguments& rest) { return session::run_start(join_words(rest)); }},
    {"stop", "", "Close your current session",
     [](std::string_view, const Arguments&) { return session::run_session_verb("close"); }},
    {"pause | resume", "", "Pause / resume",
     [](std::string_view word, const Arguments&) { return session::run_session_verb(word); }},
    {"status", "", "What's running right now",
     [](std::string_view, const Arguments&) { return session::run_session_verb("status"); }},
    {"whoami", "", "Print the actor/workspace behind the current token",
     [](std::string_view, const Arguments&) { return session::run_whoami(); }},
    {"version", "", "Print the CLI version",
     [](std::string_view, const Arguments&) { return output::out(version_line); }},
};

// Words that run `version` too, left out of the usage.
constexpr std::string_view version_aliases[] = {"-v", "-V", "--version"};

// Descriptions line up in this column, at least three spaces after the synopsis.
constexpr std::size_t help_column = 26;

void print_usage_body() {
  std::string usage = "USAGE:\n";
  for (const Command& command : commands) {
    std::string synopsis = "  tolvex " + std::string(command.words);
    if (!command.arguments.empty()) synopsis += " " + std::string(command.arguments);
    usage += synopsis;
    usage.append(synopsis.size() + 3 <= help_column ? help_column - synopsis.size() : 3, ' ');
    usage += command.help;
    usage += '\n';
  }
  usage += std::string("\nENV:\n  TOLVEX_API_TOKEN   ") + config::token_prefix +
           " API token (overrides the `tolvex login` credential)\n"
           "  TOLVEX_API_URL     API base URL (default: " +
           config::default_api_url +
           ")\n"
           "  TOLVEX_APP_URL     Web app URL for `tolvex login` (default: " +
           config::default_app_url + ")\n";
  output::err(usage);
}

void print_usage() {
  output::err(std::string("tolvex ") + config::version + " — Tolvex CLI for AI agents\n\n");
  print_usage_body();
}

// The command that `word` names exactly, or nullptr.
const Command* find_command(std::string_view word) {
  if (std::ranges::find(version_aliases, word) != std::end(version_aliases)) word = "version";
  for (const Command& command : commands) {
    std::string_view words = command.words;
    for (std::size_t bar = words.find(" | ");; bar = words.find(" | ")) {
      if (words.substr(0, bar) == word) return &command;
      if (bar == std::string_view::npos) break;
      words.remove_prefix(bar + 3);
    }
  }
  return nullptr;
}

int run(int argc, char** argv) {
  // Arguments that are not UTF-8 are read with U+FFFD in place of the bad bytes, so that they can
  // never reach a JSON body as invalid text.
  std::vector<std::string> rest = process::arguments(argc, argv);
  const std::string word = rest.size() > 1 ? rest[1] : std::string();
  rest.erase(rest.begin(), rest.begin() + std::min<std::size_t>(rest.size(), 2));

  if (word.empty()) {
    print_logo();
    print_usage_body();
    return 0;
  }
  const Command* command = find_command(word);
  if (command == nullptr) {
    print_usage();
    return 2;
  }
  const Status status = command->run(word, rest);
  if (!status) {
    // Messages may carry text from the service; it must not be able to drive the terminal.
    output::err("tolvex: " + text::terminal_safe(status.error().to_string()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  // First of all: until the standard streams are open, whatever opens a descriptor may take one.
  if (const tolvex::Status hardened = tolvex::process::harden(); !hardened) {
    tolvex::output::err("tolvex: " + hardened.error().to_string() + "\n");
    return 1;
  }
  tolvex::api::keep_keychain_trust_out();  // read by Apple's libraries when they load
  const int status = tolvex::run(argc, argv);
  // exit() would wait for a libcurl load still running on another thread; nothing is left to do.
  if (tolvex::api::preload_running()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
