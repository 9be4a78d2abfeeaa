#include "api/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/env.hpp"
#include "core/fd.hpp"
#include "core/output.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"

namespace tolvex::api {
namespace fs = std::filesystem;

Result<std::string> credentials_path() {
  auto home = env::var("HOME");
  if (!home) return std::unexpected(std::move(home.error()).context("HOME is not set"));
  return (fs::path(*home) / ".config" / "tolvex" / "credentials").string();
}

json::Value parse_credentials(std::string_view content) {
  if (!text::is_utf8(content)) return nullptr;
  auto value = json::parse(content);
  return value ? std::move(*value) : json::Value();
}

json::Value load_credentials() {
  const auto path = credentials_path();
  if (!path) return nullptr;
  std::ifstream file(*path, std::ios::binary);
  std::ostringstream content;
  if (!file || !(content << file.rdbuf())) return nullptr;  // missing, unreadable or a directory
  return parse_credentials(std::move(content).str());
}

Status save_credentials(std::string_view token, std::string_view api_url) {
  const auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  const fs::path parent = fs::path(*path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error::os(ec.value()));
  }
  FileDescriptor fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(Error::last_os());
  // Narrow a file that existed with wider permissions before the token goes into it.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(Error::last_os());
  const std::string content = "{\"token\":" + json::write_compact(json::Value(token)) +
                              ",\"api_url\":" + json::write_compact(json::Value(api_url)) + "}\n";
  if (!output::write_all(fd.get(), content)) return std::unexpected(Error::last_os());
  if (::close(fd.release()) != 0) return std::unexpected(Error::last_os());
  return {};
}

Status run_logout() {
  const auto path = credentials_path();
  if (!path) return std::unexpected(path.error());
  const std::string shown = text::to_utf8_lossy(*path);
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    output::out("not signed in (no " + shown + ")\n");
    return {};
  }
  if (::unlink(path->c_str()) != 0) return std::unexpected(Error::last_os());
  output::out(
      "✓  signed out — removed " + shown +
      "\n   the token itself stays valid until revoked in Settings → Security → API tokens\n");
  return {};
}

}  // namespace tolvex::api
