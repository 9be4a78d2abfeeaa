// `tolvex login` end to end in a real browser: headless Chromium, started by a fake `xdg-open`,
// loads the stand-in's sign-in page, follows its redirect to the CLI's loopback callback and shows
// the signed-in page; the CLI stores the token, and a later command signs in with it.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/standin.hpp"

namespace tolvex::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char chromium[] = "/usr/bin/chromium";

// Reads whole small files; empty when missing.
std::string content_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The processes whose parent is this one, from /proc.
std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = content_of(entry.path().string() + "/stat");
    const auto after_name = stat.rfind(')');  // the command name may hold anything
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Chromium forks helpers, some of which detach into sessions of their own. With this process as
// the subreaper every one of them that is orphaned becomes its child, so the test can end them all
// and know that none is left.
class BrowserReaper {
 public:
  BrowserReaper() {
#ifdef __linux__
    active_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#endif
  }
  ~BrowserReaper() {
    end_all();
  }
  BrowserReaper(const BrowserReaper&) = delete;
  BrowserReaper& operator=(const BrowserReaper&) = delete;

  bool active() const {
    return active_;
  }

  // Whether `pid` (a child by now, or soon once its launcher exits) ended within `limit`.
  bool wait_for_exit(pid_t pid, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
      if (done == pid) return true;
      // Not yet a child (its launcher is still running) or still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Kills and reaps everything under this process; true when nothing is left.
  bool end_all() {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      for (const pid_t child : own_children()) ::kill(child, SIGKILL);
      while (true) {
        const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
        if (done > 0) continue;
        if (done < 0 && errno == ECHILD) return true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  bool active_ = false;
};

TEST(LoginInBrowser, HeadlessChromiumSignsInThroughTheLoopbackCallback) {
  if (!fs::exists(chromium)) GTEST_SKIP() << chromium << " is not installed";
  StandIn service;
  TempDir home, bin, work;
  BrowserReaper reaper;  // last, so the browser is gone before its profile directory
  if (!reaper.active()) GTEST_SKIP() << "needs Linux to keep track of the browser's processes";
  write_file(bin.path() + "/xdg-open", content_of(TOLVEX_E2E_DIR "/xdg-open.sh"), 0755);
  const std::string path = bin.path() + ":" + std::getenv("PATH");

  RunOptions login;
  login.args = {"login"};
  login.env = {{"HOME", home.path()},
               {"PATH", path},
               {"TOLVEX_API_URL", service.base_url()},
               {"TOLVEX_APP_URL", service.base_url()},
               {"BROWSER_TEST_DIR", work.path()},
               {"CHROMIUM", chromium}};
  login.timeout = std::chrono::seconds(90);
  const RunResult signed_in = run(TOLVEX_BINARY, login);
  EXPECT_EQ(signed_in.status, 0) << signed_in.err << content_of(work.path() + "/chromium.log");
  EXPECT_TRUE(signed_in.out.starts_with("✓  signed in (workspace scope) — token saved to "))
      << signed_in.out;

  const std::string browser_pid = content_of(work.path() + "/chromium.pid");
  ASSERT_FALSE(browser_pid.empty()) << "the opener never ran";
  EXPECT_TRUE(
      reaper.wait_for_exit(static_cast<pid_t>(std::stol(browser_pid)), std::chrono::seconds(60)));
  const std::string dom = content_of(work.path() + "/dom.html");
  EXPECT_NE(dom.find("<h1>You're signed in</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("Return to your terminal — you can close this tab."), std::string::npos);

  const auto exchanges = service.state()->exchanges;
  ASSERT_EQ(exchanges.size(), 1u);
  service.clear_journal();
  RunOptions whoami;
  whoami.args = {"whoami"};
  whoami.env = {{"HOME", home.path()}, {"PATH", path}};
  const RunResult later = run(TOLVEX_BINARY, whoami);
  EXPECT_EQ(later.status, 0) << later.err;
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("authorization"), "Bearer " + exchanges[0].token);

  EXPECT_TRUE(reaper.end_all()) << "browser processes were left running";
}

}  // namespace
}  // namespace tolvex::testing
