#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/credentials.hpp"
#include "core/fd.hpp"
#include "json/access.hpp"
#include "process.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;

// Names in `dir`, sorted: a temporary file left behind shows here.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// Every path under `root`, sorted.
std::vector<std::string> everything_in(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::ranges::sort(paths);
  return paths;
}

// Runs `body` in a child process and describes how that ended.
template <class Body>
std::string in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

const std::string failed = "exit 1";

// Points HOME at a fresh directory for the test and restores it afterwards.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::string dir() const { return home_.path() + "/.config/tolvex"; }
  std::string file() const { return dir() + "/credentials"; }
  static unsigned mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  testing::TempDir home_;
  std::optional<std::string> saved_;
};

TEST_F(Credentials, SavedFileIsOneLineOfJsonReadableByTheOwnerOnly) {
  ASSERT_TRUE(save_credentials("tv_abc", "https://api.example.com"));
  EXPECT_EQ(testing::read_file(file()),
            "{\"token\":\"tv_abc\",\"api_url\":\"https://api.example.com\"}\n");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(Credentials, QuotesAndBackslashesRoundTrip) {
  const std::string token = "tv_\"quoted\"\\back\x01";
  const std::string url = "https://h/a\"b\\c";
  ASSERT_TRUE(save_credentials(token, url));
  EXPECT_EQ(
      testing::read_file(file()),
      "{\"token\":\"tv_\\\"quoted\\\"\\\\back\\u0001\",\"api_url\":\"https://h/a\\\"b\\\\c\"}\n");
  const auto stored = load_credentials();
  EXPECT_EQ(stored["token"], token);
  EXPECT_EQ(stored["api_url"], url);
}

TEST_F(Credentials, ExistingWiderFileIsNarrowedAndReplaced) {
  fs::create_directories(home_.path() + "/.config/tolvex");
  testing::write_file(file(), "{\"token\":\"old-and-much-longer-than-the-new-one\"}\n", 0644);
  ASSERT_TRUE(save_credentials("new", "u"));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(testing::read_file(file()), "{\"token\":\"new\",\"api_url\":\"u\"}\n");
}

TEST_F(Credentials, FailuresAreTheSystemsError) {
  testing::write_file(home_.path() + "/.config", "a file where a directory should be");
  const auto saved = save_credentials("t", "u");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().to_string().ends_with(" (os error 17)") ||
              saved.error().to_string().ends_with(" (os error 20)"))
      << saved.error().to_string();
}

TEST_F(Credentials, FailedOrInterruptedSaveLeavesThePreviousFileWhole) {
  const std::string previous = "{\"token\":\"tv_previous\",\"api_url\":\"https://old\"}\n";
  const std::string long_token = "tv_" + std::string(300, 'n');
  // Saves in a child process whose file-size limit lies far below the new content.
  const auto save_past_size_limit = [&](void (*on_sigxfsz)(int)) {
    return in_child([&] {
      const rlimit limit{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, on_sigxfsz);
      return save_credentials(long_token, "https://new") ? 0 : 1;
    });
  };
  const struct {
    const char* name;
    std::function<std::string()> save;
    std::string outcome;
    bool as_root = true;  // root writes into read-only directories
  } cases[] = {
      {"refused past the file-size limit", [&] { return save_past_size_limit(SIG_IGN); }, failed},
      {"killed by the file-size limit mid-write", [&] { return save_past_size_limit(SIG_DFL); },
       "killed by signal " + std::to_string(SIGXFSZ)},
      {"directory not writable",
       [&] {
         fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
         const auto saved = save_credentials(long_token, "u");
         fs::permissions(dir(), fs::perms::owner_all);
         return saved ? "saved" : failed;
       },
       failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.as_root && ::geteuid() == 0) continue;
    fs::create_directories(dir());
    testing::write_file(file(), previous, 0600);
    EXPECT_EQ(c.save(), c.outcome);
    EXPECT_EQ(testing::read_file(file()), previous);
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
  }
}

TEST_F(Credentials, ADirectoryAtThePathIsLeftAlone) {
  fs::create_directories(file());
  testing::write_file(file() + "/inside", "x");
  const auto saved = save_credentials("t", "u");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
  EXPECT_EQ(names_in(file()), std::vector<std::string>{"inside"});
}

TEST_F(Credentials, ReadersAndConcurrentWritersSeeOnlyWholeFiles) {
  fs::create_directories(dir());
  const std::string previous = "{\"token\":\"old\",\"api_url\":\"u\"}\n";
  testing::write_file(file(), previous, 0600);
  const FileDescriptor old_reader(::open(file().c_str(), O_RDONLY));

  // Tokens of many lengths, so that a file mixing two writes could not pass for a whole one.
  const auto token = [](int writer, int round) {
    return "w" + std::to_string(writer) + "-" + std::string(1 + (round * 97) % 700, 'x');
  };
  constexpr int writers = 6, rounds = 40;
  std::vector<pid_t> children;
  for (int writer = 0; writer < writers; ++writer) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool all_saved = true;
      for (int round = 0; round < rounds; ++round) {
        all_saved = save_credentials(token(writer, round), "u") && all_saved;
      }
      ::_exit(all_saved ? 0 : 1);
    }
    children.push_back(pid);
  }
  const auto is_whole = [&](const json::Value& stored) {
    const std::string* saved = json::string_member(&stored, "token");
    if (saved == nullptr || stored["api_url"] != "u") return false;
    if (*saved == "old") return true;
    for (int writer = 0; writer < writers; ++writer) {
      for (int round = 0; round < rounds; ++round) {
        if (*saved == token(writer, round)) return true;
      }
    }
    return false;
  };
  int torn_reads = 0;
  for (std::size_t running = children.size(); running > 0;) {
    if (!is_whole(load_credentials())) ++torn_reads;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) --running;
  }
  EXPECT_EQ(torn_reads, 0);
  EXPECT_TRUE(is_whole(load_credentials()));
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"credentials"});
  EXPECT_EQ(mode_of(file()), 0600u);

  std::string seen(previous.size() + 1, '\0');
  seen.resize(static_cast<std::size_t>(::pread(old_reader.get(), seen.data(), seen.size(), 0)));
  EXPECT_EQ(seen, previous);  // the file it had open, not the one now at the path
}

TEST_F(Credentials, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  const std::string elsewhere = home_.path() + "/elsewhere";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link path, what it says
    std::string target;  // the file that gets the content; empty: the save fails
  } cases[] = {
      {"relative", {{"credentials", "../../elsewhere/real"}}, elsewhere + "/real"},
      {"absolute", {{"credentials", elsewhere + "/real"}}, elsewhere + "/real"},
      {"dangling", {{"credentials", elsewhere + "/new"}}, elsewhere + "/new"},
      {"chain", {{"credentials", "hop"}, {"hop", elsewhere + "/real"}}, elsewhere + "/real"},
      {"loop", {{"credentials", "hop"}, {"hop", "credentials"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove_all(elsewhere);
    fs::create_directories(dir());
    fs::create_directories(elsewhere);
    testing::write_file(elsewhere + "/real", "old", 0644);
    for (const auto& [link, says] : c.links) fs::create_symlink(says, dir() + "/" + link);

    const auto saved = save_credentials("t", "u");
    for (const auto& [link, says] : c.links) {
      EXPECT_EQ(fs::read_symlink(dir() + "/" + link), says);
    }
    if (c.target.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().to_string(), "Too many levels of symbolic links (os error 40)");
      EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"real"});
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(testing::read_file(c.target), "{\"token\":\"t\",\"api_url\":\"u\"}\n");
    EXPECT_EQ(mode_of(c.target), 0600u);
    EXPECT_EQ(load_credentials()["token"], "t");
    const auto expected = c.target.ends_with("new") ? std::vector<std::string>{"new", "real"}
                                                    : std::vector<std::string>{"real"};
    EXPECT_EQ(names_in(elsewhere), expected);
  }
}

TEST_F(Credentials, OnlyARegularFileUpToTheLimitIsRead) {
  fs::create_directories(dir());
  const std::string stored = R"({"token":"t"})";
  const std::string at_limit = stored + std::string(max_credentials_size - stored.size(), ' ');
  testing::write_file(file(), at_limit, 0600);
  EXPECT_EQ(load_credentials()["token"], "t");
  testing::write_file(file(), at_limit + " ", 0600);
  EXPECT_TRUE(load_credentials().is_null());
}

TEST_F(Credentials, WritabilityCheckLeavesNothingBehind) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string failure;  // empty: passes
  } cases[] = {
      {"nothing there yet", [] {}, ""},
      {"directory there", [&] { fs::create_directories(dir()); }, ""},
      {"path is a directory", [&] { fs::create_directories(file()); },
       "cannot save credentials to " + file() + ": Is a directory (os error 21)"},
      {".config is a file",
       [&] { testing::write_file(home_.path() + "/.config", "not a directory"); },
       "cannot save credentials to " + file() + ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() + "/.config");
    c.prepare();
    const auto before = everything_in(home_.path());
    const auto checked = check_credentials_writable();
    EXPECT_EQ(checked ? "" : checked.error().to_string(), c.failure);
    EXPECT_EQ(everything_in(home_.path()), before);
  }
}

TEST_F(Credentials, PathFollowsHome) {
  EXPECT_EQ(credentials_path().value(), file());
  ::setenv("HOME", "/home/x/", 1);
  EXPECT_EQ(credentials_path().value(), "/home/x/.config/tolvex/credentials");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(credentials_path().value(), ".config/tolvex/credentials");
  ::unsetenv("HOME");
  EXPECT_EQ(credentials_path().error().to_string(),
            "HOME is not set: environment variable not found");
  EXPECT_TRUE(load_credentials().is_null());
}

}  // namespace
}  // namespace tolvex::api
