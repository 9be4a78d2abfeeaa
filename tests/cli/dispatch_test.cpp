#include <gtest/gtest.h>

#include <string>

#include "cli.hpp"

namespace tolvex::testing {
namespace {

const std::string usage_body =
    "USAGE:\n"
    "  tolvex login [--report-only]   Sign in via your browser (saves a token locally)\n"
    "  tolvex logout           Remove the locally saved token\n"
    "  tolvex mcp              Serve Tolvex as an MCP stdio server (for Claude Code, Cursor, ...)\n"
    "  tolvex start [--no-plate] <intent>   Start a work session (--no-plate keeps it off My "
    "Plate)\n"
    "  tolvex stop             Close your current session\n"
    "  tolvex pause | resume   Pause / resume\n"
    "  tolvex status           What's running right now\n"
    "  tolvex whoami           Print the actor/workspace behind the current token\n"
    "  tolvex version          Print the CLI version\n"
    "\n"
    "ENV:\n"
    "  TOLVEX_API_TOKEN   tv_ API token (overrides the `tolvex login` credential)\n"
    "  TOLVEX_API_URL     API base URL (default: https://api.tolvex.com)\n"
    "  TOLVEX_APP_URL     Web app URL for `tolvex login` (default: https://app.tolvex.com)\n";

const std::string plain_logo =
    "\n"
    "      \\ | /\n"
    "   ── (T) ──    tolvex 0.2.0 — work intelligence for humans and agents\n"
    "      / | \\\n"
    "\n";

TEST(Dispatch, BareCommandPrintsLogoAndUsage) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    const auto result = run_tolvex(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, plain_logo + usage_body);
  }
}

TEST(Dispatch, LogoIsColouredOnlyOnATerminal) {
  RunOptions options;
  options.stderr_is_tty = true;
  const auto result = run(TOLVEX_BINARY, options);
  EXPECT_EQ(result.status, 0);
  const std::string logo =
      "\n"
      "      \x1b[36m\\\x1b[0m \x1b[33m|\x1b[0m \x1b[36m/\x1b[0m\n"
      "   \x1b[33m──\x1b[0m \x1b[1m(T)\x1b[0m \x1b[33m──\x1b[0m    tolvex 0.2.0 — work "
      "intelligence "
      "for humans and agents\n"
      "      \x1b[36m/\x1b[0m \x1b[33m|\x1b[0m \x1b[36m\\\x1b[0m\n"
      "\n";
  EXPECT_EQ(result.err, logo + usage_body);
}

TEST(Dispatch, VersionWordsPrintTheVersionLine) {
  for (const char* word : {"-v", "-V", "version", "--version"}) {
    const auto result = run_tolvex({word, "extra", "args"});
    EXPECT_EQ(result.status, 0) << word;
    EXPECT_EQ(result.out, "tolvex 0.2.0\n") << word;
    EXPECT_EQ(result.err, "") << word;
  }
}

TEST(Dispatch, UnknownWordsPrintBannerAndUsageWithStatusTwo) {
  for (const char* word : {"help", "-h", "--help", "Status", "versions", "stat", "\xff"}) {
    const auto result = run_tolvex({word});
    EXPECT_EQ(result.status, 2) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, "tolvex 0.2.0 — Tolvex CLI for AI agents\n\n" + usage_body) << word;
  }
}

TEST(Dispatch, FailureIsOneLineWithStatusOne) {
  TempDir home;
  for (const char* word : {"whoami", "status", "stop", "pause", "resume", "mcp"}) {
    const auto result = run_tolvex({word, "ignored"}, {{"HOME", home.path()}});
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err,
              "tolvex: not signed in — run `tolvex login` (or export TOLVEX_API_TOKEN)\n")
        << word;
  }
}

TEST(Dispatch, StartChecksItsIntentBeforeCredentials) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"start"}, {"start", " ", "\t"}, {"start", "--no-plate"}, {"start", "--no-plate", ""}}) {
    const auto result = run_tolvex(args);  // no HOME, no token
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tolvex: usage: tolvex start [--no-plate] <what you're working on>\n");
  }
}

}  // namespace
}  // namespace tolvex::testing
