#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "api/credentials.hpp"
#include "process.hpp"

namespace tolvex::api {
namespace {

namespace fs = std::filesystem;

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
  std::string file() const { return home_.path() + "/.config/tolvex/credentials"; }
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
