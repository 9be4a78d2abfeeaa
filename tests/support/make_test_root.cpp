// tolvex-make-test-root DIR: writes a fresh test root certificate (DIR/root.pem) and its key
// (DIR/root-key.pem). The build compiles the certificate into tolvex-testroot only; the tests
// issue the stand-in's certificates from it. Made per build folder, so no key is ever committed.
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "support/tls.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tolvex-make-test-root DIR\n";
    return 2;
  }
  try {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    // Valid long enough that a kept build folder does not go stale.
    const auto root = tolvex::testing::tls::issue({.common_name = "tolvex test root (build-local)",
                                                   .authority = true,
                                                   .valid_from = -24h,
                                                   .valid_until = 24h * 365 * 20});
    const auto write = [&](const fs::path& path, const std::string& text, fs::perms perms) {
      const fs::path temporary = path.string() + ".tmp";
      {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        fs::permissions(temporary, perms);
        out << text;
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
      }
      fs::rename(temporary, path);
    };
    write(dir / "root-key.pem", root.key, fs::perms::owner_read | fs::perms::owner_write);
    write(dir / "root.pem", root.certificate,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
              fs::perms::others_read);
  } catch (const std::exception& error) {
    std::cerr << "tolvex-make-test-root: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
