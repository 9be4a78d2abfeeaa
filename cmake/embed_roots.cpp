// Build tool: turns a PEM bundle of root certificates into a C++ source holding each certificate
// in DER, indexed by the hash of its subject name (the hash OpenSSL's hashed-directory lookup
// uses), so that the program decodes only the roots a chain asks for.
//   embed_roots BUNDLE.pem OUTPUT.cpp
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Root {
  unsigned long hash;
  std::size_t position;  // in the bundle: roots sharing a hash keep their order
  std::string der;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "embed_roots: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: embed_roots BUNDLE.pem OUTPUT.cpp");
  BIO* in = BIO_new_file(argv[1], "r");
  if (in == nullptr) return fail(std::string("cannot read ") + argv[1]);
  std::vector<Root> roots;
  std::set<std::string> seen;  // the DER of each root kept
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (!ok || length <= 0) return fail("a certificate could not be encoded");
    std::string encoded(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    // A bundle may hold a root twice (joined from several sources); LibreSSL refuses a whole PEM
    // blob that does, so each is kept once.
    if (seen.insert(encoded).second) roots.push_back({hash, roots.size(), std::move(encoded)});
  }
  BIO_free(in);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  if (roots.empty()) return fail(std::string("no certificates in ") + argv[1]);
  // Not std::stable_sort: with libstdc++ 12, clang reports the deprecated get_temporary_buffer
  // that it calls.
  std::ranges::sort(roots, {},
                    [](const Root& root) { return std::pair(root.hash, root.position); });

  const std::string output = argv[2];
  std::ofstream out(output + ".tmp", std::ios::binary);
  out << "// Generated from " << argv[1] << "; do not edit.\n"
      << "#include \"api/roots.hpp\"\n"
      << "namespace tolvex::api {\n"
      << "const unsigned char embedded_roots_der[] =\n";
  static const char digits[] = "0123456789abcdef";
  std::size_t column = 0;
  out << "  \"";
  for (const Root& root : roots) {
    for (const char ch : root.der) {
      const auto c = static_cast<unsigned char>(ch);
      out << "\\x" << digits[c >> 4] << digits[c & 15];
      if (++column % 24 == 0) out << "\"\n  \"";
    }
  }
  out << "\";\n"
      << "const EmbeddedRoot embedded_roots[] = {\n";
  std::size_t offset = 0;
  for (const Root& root : roots) {
    out << "  {0x" << std::hex << root.hash << std::dec << "UL, " << offset << ", "
        << root.der.size() << "},\n";
    offset += root.der.size();
  }
  out << "};\n"
      << "const std::size_t embedded_root_count = " << roots.size() << ";\n"
      << "}  // namespace tolvex::api\n";
  out.close();
  if (!out || std::rename((output + ".tmp").c_str(), output.c_str()) != 0) {
    return fail("cannot write " + output);
  }
  return 0;
}
