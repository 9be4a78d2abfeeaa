# Homebrew formula: builds the release's source tarball on the Mac (so nothing is quarantined or
# unsigned) against the system's libcurl, with Homebrew's CA bundle compiled in.
# scripts/release-manifests.sh fills in the url and sha256 of each release.
class Tolvex < Formula
  desc "Work-tracking CLI and MCP server for AI agents"
  homepage "@HOMEPAGE@"
  url "@SOURCE_URL@"
  sha256 "@SOURCE_SHA256@"
  # No open-source licence has been chosen yet (npm: UNLICENSED); Homebrew has no SPDX id for that.
  license :cannot_represent

  depends_on "ca-certificates" => :build # compiled in: the system's trust store is never read
  depends_on "cmake" => :build
  depends_on "fast_float" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "openssl@3" => :build # headers only: libcurl brings its TLS library at run time
  uses_from_macos "curl"

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DTOLVEX_BUILD_TESTS=OFF",
           "-DTOLVEX_CA_BUNDLE=#{Formula["ca-certificates"].pkgetc}/cert.pem",
           *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/tolvex --version")
    initialize = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":' \
                 '{"protocolVersion":"2025-06-18","capabilities":{},' \
                 '"clientInfo":{"name":"brew-test","version":"1"}}}'
    answer = pipe_output("#{bin}/tolvex mcp", "#{initialize}\n", 0)
    assert_match "\"protocolVersion\":\"2025-06-18\"", answer
    assert_match "\"name\":\"tolvex\"", answer
  end
end
