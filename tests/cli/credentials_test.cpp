#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "standin.hpp"

namespace tolvex::testing {
namespace {

namespace fs = std::filesystem;

class Credentials : public ::testing::Test {
 protected:
  std::string file() const { return home.path() + "/.config/tolvex/credentials"; }
  void store(std::string_view content) {
    fs::create_directories(home.path() + "/.config/tolvex");
    write_file(file(), content, 0600);
  }
  // Runs `tolvex whoami` with HOME set and the given extra variables.
  RunResult whoami(Env env) {
    env.emplace_back("HOME", home.path());
    return run_tolvex({"whoami"}, env);
  }
  std::string bearer_seen(std::size_t index = 0) const {
    return service.journal().at(index).header("authorization").value_or("<none>");
  }

  TempDir home;
  StandIn service;
};

TEST_F(Credentials, EnvironmentTokenWinsButStoredUrlStillApplies) {
  store(R"({"token":"tv_stored","api_url":")" + service.base_url() + "/\"}\n");
  const auto result = whoami({{"TOLVEX_API_TOKEN", default_workspace_token()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(bearer_seen(), "Bearer " + default_workspace_token());
  EXPECT_EQ(service.journal().at(0).target, "/v1/me");
}

TEST_F(Credentials, StoredTokenAndUrlAreUsed) {
  store(R"({"api_url":")" + service.base_url() + R"(","token":")" + default_workspace_token() +
        R"(","other":1})");
  const auto result = whoami({});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(bearer_seen(), "Bearer " + default_workspace_token());
}

TEST_F(Credentials, EmptyEnvironmentTokenCountsAsSet) {
  store(R"({"token":"tv_stored"})");
  const auto result = whoami({{"TOLVEX_API_TOKEN", ""}, {"TOLVEX_API_URL", service.base_url()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(bearer_seen(), "Bearer");  // the empty token leaves "Bearer " (value trimmed)
  EXPECT_TRUE(result.err.ends_with("tolvex: request failed\n")) << result.err;
}

TEST_F(Credentials, UnusableStoredTokenMeansNotSignedIn) {
  const std::string not_signed_in =
      "tolvex: not signed in — run `tolvex login` (or export TOLVEX_API_TOKEN)\n";
  for (const std::string content : {R"({"token":5})", "not json", R"({"token":"a"} x)",
                                    "[\"token\"]", "\xff\xfe", R"({"token":"a\ud800"})", ""}) {
    store(content);
    const auto result = whoami({{"TOLVEX_API_URL", service.base_url()}});
    EXPECT_EQ(result.status, 1) << content;
    EXPECT_EQ(result.err, not_signed_in) << content;
  }
  fs::remove(file());
  fs::create_directories(file());  // a directory where the file should be
  EXPECT_EQ(whoami({}).err, not_signed_in);
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(Credentials, TokenFromEnvironmentNeedsNoHome) {
  const auto result = run_tolvex({"whoami"}, {{"TOLVEX_API_TOKEN", default_workspace_token()},
                                              {"TOLVEX_API_URL", service.base_url()}});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(Credentials, TrailingSlashesAreRemovedFromTheBaseUrl) {
  const auto result = whoami({{"TOLVEX_API_TOKEN", default_workspace_token()},
                              {"TOLVEX_API_URL", service.base_url() + "///"}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(service.journal().at(0).target, "/v1/me");
}

TEST_F(Credentials, EmptyOrSlashOnlyBaseUrlFailsBeforeSending) {
  store(R"({"token":"tv_stored","api_url":")" + service.base_url() + "\"}");
  for (const char* url : {"", "/", "///"}) {
    const auto result = whoami({{"TOLVEX_API_URL", url}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tolvex: GET /v1/me failed: relative URL without a base\n") << url;
  }
  EXPECT_TRUE(service.journal().empty());
}

TEST_F(Credentials, DefaultBaseUrlWhenNothingNamesOne) {
  // A proxy stands in for the network: the request for the default host is visible there.
  store(R"({"token":"tv_stored"})");
  whoami({{"https_proxy", service.base_url()}});
  const auto journal = service.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "CONNECT");
  EXPECT_EQ(journal[0].target, "api.tolvex.com:443");
}

TEST_F(Credentials, OnlyARegularFileOfBoundedSizeIsRead) {
  // Would send the stored token to the stand-in if it were read.
  const std::string stored =
      R"({"token":"tv_stored","api_url":")" + service.base_url() + "\"}" + std::string(70000, ' ');
  const struct {
    const char* name;
    std::function<void()> place;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"file over 64 KiB", [&] { store(stored); }},
  };
  const std::string not_signed_in =
      "tolvex: not signed in — run `tolvex login` (or export TOLVEX_API_TOKEN)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() + "/.config");
    fs::create_directories(home.path() + "/.config/tolvex");
    c.place();
    // With the token from the environment the base URL is still looked up in the file; a proxy
    // shows which one was chosen.
    service.clear_journal();
    RunOptions status;
    status.args = {"status"};
    status.env = {{"HOME", home.path()},
                  {"TOLVEX_API_TOKEN", default_workspace_token()},
                  {"https_proxy", service.base_url()}};
    status.timeout = std::chrono::seconds(20);
    const auto with_token = run(TOLVEX_BINARY, status);
    EXPECT_FALSE(with_token.timed_out);
    const auto journal = service.journal();
    ASSERT_EQ(journal.size(), 1u) << with_token.err;
    EXPECT_EQ(journal[0].target, "api.tolvex.com:443");

    status.env = {{"HOME", home.path()}};
    const auto without_token = run(TOLVEX_BINARY, status);
    EXPECT_FALSE(without_token.timed_out);
    EXPECT_EQ(without_token.status, 1);
    EXPECT_EQ(without_token.err, not_signed_in);

    RunOptions mcp = status;
    mcp.args = {"mcp"};
    mcp.env.emplace_back("TOLVEX_API_TOKEN", default_workspace_token());
    const auto server = run(TOLVEX_BINARY, mcp);
    EXPECT_FALSE(server.timed_out);
    EXPECT_EQ(server.status, 0) << server.err;
  }
}

TEST_F(Credentials, LogoutRemovesTheFileOnce) {
  store(R"({"token":"tv_stored"})");
  const auto first = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "✓  signed out — removed " + file() +
                           "\n   the token itself stays valid until revoked in Settings → Security "
                           "→ API tokens\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(home.path() + "/.config/tolvex"));
  const auto second = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "not signed in (no " + file() + ")\n");
  EXPECT_EQ(second.err, "");
}

// A dotfiles set-up links the path to a file elsewhere; login writes the token there, so that
// is where logout must remove it. The link stays, as login would write through it again.
TEST_F(Credentials, LogoutThroughALinkRemovesTheFileItLeadsTo) {
  fs::create_directories(home.path() + "/dotfiles");
  const std::string target = home.path() + "/dotfiles/tolvex-credentials";
  write_file(target, R"({"token":"tv_stored"})", 0600);
  fs::create_directories(home.path() + "/.config/tolvex");
  fs::create_symlink("../../dotfiles/tolvex-credentials", file());
  const std::string shown = fs::canonical(target).string();  // a temporary folder may be a link

  const auto first = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓  signed out — removed " + shown +
                           "\n   the token itself stays valid until revoked in Settings → Security "
                           "→ API tokens\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));

  const auto second = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "not signed in (no " + file() + ")\n");
}

// Only what a login could have written counts: through a link, whatever else the link leads to
// (a FIFO, a file larger than a credentials file) stays as it is, and so does the link.
TEST_F(Credentials, LogoutThroughALinkLeavesWhatIsNotACredentialsFile) {
  const std::string big(200 * 1024, 'x');
  const struct {
    const char* name;
    std::function<void(const std::string&)> place;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const std::string& at) { EXPECT_TRUE(fs::is_fifo(at)); }},
      {"200 kB file", [&](const std::string& at) { write_file(at, big, 0600); },
       [&](const std::string& at) { EXPECT_EQ(read_file(at), big); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() + "/.config");
    fs::remove_all(home.path() + "/elsewhere");
    fs::create_directories(home.path() + "/.config/tolvex");
    fs::create_directories(home.path() + "/elsewhere");
    const std::string target = home.path() + "/elsewhere/notes";
    c.place(target);
    fs::create_symlink(target, file());
    const std::string shown = fs::canonical(target).string();

    const auto result = run_tolvex({"logout"}, {{"HOME", home.path()}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "not signed in (" + file() + " leads to " + shown +
                              ", which is not a credentials file; left as it is)\n");
    EXPECT_EQ(result.err, "");
    c.check(target);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  }
}

// A link to a directory or a loop of links cannot be signed out of; the failure names the file.
TEST_F(Credentials, LogoutThroughALinkToADirectoryOrALoopFailsNamingTheFile) {
  fs::create_directories(home.path() + "/.config/tolvex");
  fs::create_directories(home.path() + "/folder");
  fs::create_symlink(home.path() + "/folder", file());
  const auto directory = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.out, "");
  EXPECT_EQ(directory.err, "tolvex: cannot remove " +
                               fs::canonical(home.path() + "/folder").string() +
                               ": Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::is_directory(home.path() + "/folder"));

  fs::remove(file());
  fs::create_symlink(file() + ".other", file());
  fs::create_symlink(file(), file() + ".other");
  const auto loop = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(loop.status, 1);
  EXPECT_EQ(loop.err, "tolvex: cannot remove " + file() +
                          ": Too many levels of symbolic links (os error 40)\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

// A backup hard-linked to the credentials file holds the same token: it leaves both names, and
// logout says how many others it left. A file with other links that holds no token loses only
// this name.
TEST_F(Credentials, LogoutRemovesTheTokenFromEveryHardLink) {
  store(R"({"token":"tv_stored","api_url":"http://127.0.0.1:1"})");
  fs::create_directories(home.path() + "/backup");
  const std::string backup = home.path() + "/backup/credentials";
  fs::create_hard_link(file(), backup);
  fs::create_hard_link(file(), backup + ".2");

  const auto result = run_tolvex({"logout"}, {{"HOME", home.path()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "✓  signed out — removed " + file() +
                            "\n   the token was also removed from 2 other link(s) to that file"
                            "\n   the token itself stays valid until revoked in Settings → "
                            "Security → API tokens\n");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_file(backup), "");
  EXPECT_EQ(read_file(backup + ".2"), "");
}

// Who runs logout: root, or an ordinary user (when the tests run as root, `nobody` through
// setpriv, the files of the test's home given to it first).
struct Runner {
  const char* name;
  bool as_root;
};

constexpr uid_t nobody = 65534;

std::vector<Runner> runners() {
  if (::geteuid() != 0) return {{"user", false}};
  return {{"root", true}, {"user", false}};
}

// Gives everything under `root` (links themselves included) to `uid`.
void give_to(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// `tolvex logout` with HOME set, as `who`; an ordinary user owns the home folder first.
RunResult logout_as(const Runner& who, const std::string& home) {
  RunOptions options;
  options.env = {{"HOME", home}};
  if (who.as_root || ::geteuid() != 0) {
    options.args = {"logout"};
    return run(TOLVEX_BINARY, options);
  }
  give_to(home, nobody);
  fs::permissions(fs::path(home).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  const std::string id = std::to_string(nobody);
  options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", TOLVEX_BINARY, "logout"};
  return run("setpriv", options);
}

std::string signed_out(const std::string& file, const std::string& more = "") {
  return "✓  signed out — removed " + file + "\n" + more +
         "   the token itself stays valid until revoked in Settings → Security → API tokens\n";
}

// Through a link only a file `tolvex login` could have written goes: the user's own, readable by
// the user alone, holding nothing but what a login writes. Anything else a link leads to (a shell
// start-up file, another program's settings that hold a token) is left as it is.
TEST_F(Credentials, LogoutThroughALinkLeavesFilesALoginCannotHaveWritten) {
  const std::string credentials = R"({"token":"tv_stored","api_url":"https://api.tolvex.com"})";
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"shell start-up file", "export PATH=$HOME/bin:$PATH\n", 0644},
      {"the same, readable by its owner only", "alias ll='ls -l'\n", 0600},
      {"settings with a token among others", R"({"theme":"dark","token":"abc"})", 0600},
      {"credentials with an unknown member", R"({"token":"tv_stored","note":"x"})", 0600},
      {"credentials readable by others", credentials, 0644},
      {"credentials readable by the group", credentials, 0640},
  };
  for (const Runner& who : runners()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(who.name) + ": " + c.name);
      TempDir scratch;
      const std::string own_home = scratch.path() + "/home";
      fs::create_directories(own_home + "/.config/tolvex");
      const std::string target = own_home + "/.bashrc";
      write_file(target, c.content, c.mode);
      fs::create_symlink(target, own_home + "/.config/tolvex/credentials");
      const std::string shown = fs::canonical(target).string();
      const auto result = logout_as(who, own_home);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "not signed in (" + own_home + "/.config/tolvex/credentials leads to " +
                                shown + ", which is not a credentials file; left as it is)\n");
      EXPECT_EQ(read_file(target), c.content);
    }
  }
}

// Root signing out with another user's HOME follows none of that user's links: a file of root's
// own in a folder the user cannot even enter stays, be it root's own credentials.
TEST_F(Credentials, LogoutAsRootLeavesWhatAnotherUsersLinkLeadsTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"settings", "secret=1\n"},
      {"root's own credentials", R"({"token":"tv_root"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string vault = scratch.path() + "/vault";
    fs::create_directories(vault);
    fs::permissions(vault, fs::perms::owner_all, fs::perm_options::replace);
    write_file(vault + "/file", c.content, 0600);
    const std::string own_home = scratch.path() + "/home";
    fs::create_directories(own_home + "/.config/tolvex");
    fs::create_symlink(vault + "/file", own_home + "/.config/tolvex/credentials");
    give_to(own_home, nobody);
    const std::string shown = fs::canonical(vault + "/file").string();
    const auto result = run_tolvex({"logout"}, {{"HOME", own_home}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "not signed in (" + own_home + "/.config/tolvex/credentials leads to " +
                              shown + ", which is not a credentials file; left as it is)\n");
    EXPECT_EQ(read_file(vault + "/file"), c.content);
  }
}

// A file with other names is emptied only when it is a credentials file; otherwise only this
// name goes, and logout says the content stays under the others. A file it cannot look into is
// a failure that names it, never "removed" while the token may stay on disk.
TEST_F(Credentials, LogoutWithOtherHardLinksEmptiesOnlyACredentialsFile) {
  const std::string padded = R"({"token":"tv_stored"})" + std::string(70 * 1024, ' ');
  const struct {
    const char* name;
    std::string content;
    mode_t mode;
    bool as_user_only;
    int status;
    std::string backup_after;  // the other name's content afterwards
  } cases[] = {
      {"settings with a token among others", R"({"token":"abc","theme":"dark"})", 0600, false, 0,
       R"({"token":"abc","theme":"dark"})"},
      {"settings without a token", R"({"api_url":"http://127.0.0.1:1"})", 0600, false, 0,
       R"({"api_url":"http://127.0.0.1:1"})"},
      {"credentials padded past 64 KiB", padded, 0600, false, 0, padded},
      {"credentials of mode 000", R"({"token":"tv_stored"})", 0, true, 1,
       R"({"token":"tv_stored"})"},
  };
  for (const Runner& who : runners()) {
    for (const auto& c : cases) {
      if (c.as_user_only && who.as_root) continue;  // root reads a file of mode 000
      SCOPED_TRACE(std::string(who.name) + ": " + c.name);
      TempDir scratch;
      const std::string own_home = scratch.path() + "/home";
      const std::string file = own_home + "/.config/tolvex/credentials";
      fs::create_directories(own_home + "/.config/tolvex");
      write_file(file, c.content, c.mode);
      fs::create_directories(own_home + "/backup");
      fs::create_hard_link(file, own_home + "/backup/settings");
      const auto result = logout_as(who, own_home);
      EXPECT_EQ(result.status, c.status) << result.err;
      if (c.status == 0) {
        EXPECT_EQ(result.out, signed_out(file,
                                         "   that file is not a credentials file: its content "
                                         "stays under its 1 other name(s)\n"));
        EXPECT_FALSE(fs::exists(file));
      } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "tolvex: cannot remove " + file + ": Permission denied (os error 13)\n");
        EXPECT_TRUE(fs::exists(file));
      }
      fs::permissions(own_home + "/backup/settings", fs::perms::owner_read);
      EXPECT_EQ(read_file(own_home + "/backup/settings"), c.backup_after);
    }
  }
}

// A folder logout cannot look into may hold the token: that fails, naming the file.
TEST_F(Credentials, LogoutFailsWhereItCannotLook) {
  const Runner user{"user", false};
  TempDir scratch;
  const std::string own_home = scratch.path() + "/home";
  const std::string file = own_home + "/.config/tolvex/credentials";
  fs::create_directories(own_home + "/.config/tolvex");
  write_file(file, R"({"token":"tv_stored"})", 0600);
  fs::permissions(own_home + "/.config/tolvex", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  const auto result = logout_as(user, own_home);
  fs::permissions(own_home + "/.config/tolvex", fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvex: cannot remove " + file + ": Permission denied (os error 13)\n");
  EXPECT_EQ(read_file(file), R"({"token":"tv_stored"})");
}

// `tolvex logout` in a mount namespace of its own, after `setup` (sh) ran there with $1 the home
// folder; `check` (sh) runs after it, its failure status 99. Status 77: the namespace or its
// set-up cannot be had here.
RunResult logout_in_namespace(const std::string& home, const std::string& setup,
                              const std::string& check) {
  std::vector<std::string> unshare = {"--mount"};
  if (::geteuid() != 0) unshare.push_back("--map-root-user");
  RunOptions options;
  options.args = unshare;
  options.args.insert(options.args.end(),
                      {"sh", "-c",
                       "home=$1; { " + setup + "; } || exit 77\n\"$0\" logout; status=$?\n{ " +
                           check + "; } || exit 99\nexit $status",
                       TOLVEX_BINARY, home});
  options.env = {{"HOME", home}};
  try {
    return run("unshare", options);
  } catch (const std::exception& error) {
    RunResult result;
    result.status = 77;
    result.err = error.what();
    return result;
  }
}

// A link to /dev/null says "never store a token": logout leaves the device alone. The device is
// one of the test's own, on a tmpfs over /dev in a mount namespace (as root a fresh node; else
// the system's bound over a file there, which cannot be unlinked): the machine's /dev/null is
// never at stake. The same namespace serves a read-only mount.
TEST_F(Credentials, LogoutThroughALinkToADeviceOrOnAReadOnlyMountLeavesTheFiles) {
  fs::create_directories(home.path() + "/.config/tolvex");
  fs::create_symlink("/dev/null", file());
  const std::string device_setup =
      "touch \"$home/device\" && mount --bind /dev/null \"$home/device\" && "
      "mount -t tmpfs tmpfs /dev && "
      "{ mknod -m 666 /dev/null c 1 3 || "
      "{ touch /dev/null && mount --bind \"$home/device\" /dev/null; }; }";
  const auto device = logout_in_namespace(home.path(), device_setup, "test -c /dev/null");
  if (device.status == 77)
    GTEST_SKIP() << "no mount namespace with a /dev of its own: " << device.err;
  EXPECT_EQ(device.status, 0) << device.err;
  EXPECT_EQ(device.out, "not signed in (" + file() +
                            " leads to /dev/null, which is not a credentials file; left as it "
                            "is)\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));

  fs::remove(file());
  store(R"({"token":"tv_stored"})");
  const std::string folder = home.path() + "/.config/tolvex";
  const auto read_only =
      logout_in_namespace(home.path(),
                          "mount --bind \"$home/.config/tolvex\" \"$home/.config/tolvex\" && "
                          "mount -o remount,bind,ro \"$home/.config/tolvex\"",
                          "test -f \"$home/.config/tolvex/credentials\"");
  if (read_only.status == 77) GTEST_SKIP() << "no read-only bind mount here: " << read_only.err;
  EXPECT_EQ(read_only.status, 1);
  EXPECT_EQ(read_only.err,
            "tolvex: cannot remove " + file() + ": Read-only file system (os error 30)\n");
  EXPECT_EQ(read_file(file()), R"({"token":"tv_stored"})");
}

TEST_F(Credentials, LogoutWithEmptyHomeUsesARelativePath) {
  TempDir cwd;
  fs::create_directories(cwd.path() + "/.config/tolvex");
  write_file(cwd.path() + "/.config/tolvex/credentials", "{}");
  RunOptions options;
  options.args = {"logout"};
  options.env = {{"HOME", ""}};
  options.cwd = cwd.path();
  const auto result = run(TOLVEX_BINARY, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("✓  signed out — removed .config/tolvex/credentials\n"))
      << result.out;
  EXPECT_FALSE(fs::exists(cwd.path() + "/.config/tolvex/credentials"));
}

TEST_F(Credentials, LogoutRefusedByTheSystemKeepsTheFile) {
  store("{}");
  fs::permissions(home.path() + "/.config/tolvex", fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = logout_as({"user", false}, home.path());  // root may remove any file
  fs::permissions(home.path() + "/.config/tolvex", fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "tolvex: cannot remove " + file() + ": Permission denied (os error 13)\n");
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(Credentials, HomeUnsetOrNotUnicode) {
  const auto unset = run_tolvex({"logout"});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "tolvex: HOME is not set: environment variable not found\n");

  const auto invalid = run_tolvex({"logout"}, {{"HOME", "/tmp/\xff\"x\ty"}});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err,
            "tolvex: HOME is not set: environment variable was not valid unicode: "
            "\"/tmp/\\xFF\\\"x\\ty\"\n");
}

}  // namespace
}  // namespace tolvex::testing
