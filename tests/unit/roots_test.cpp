#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "api/roots.hpp"
#include "support/process.hpp"
#include "support/tls.hpp"

namespace tolvex::api {
namespace {

// The index made at build time, read back with OpenSSL itself: every root is there once, in the
// order the lookup searches, under the hash OpenSSL computes for its subject. The PEM text handed
// to TLS libraries other than OpenSSL holds exactly the same certificates.
TEST(Roots, IndexAndPemAgreeWithOpenSsl) {
  ASSERT_GT(embedded_root_count, 100u);
  const std::string pem = embedded_roots_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < embedded_root_count; ++i) {
    const EmbeddedRoot& root = embedded_roots[i];
    EXPECT_EQ(root.offset, offset) << i;
    offset += root.length;
    if (i > 0) {
      EXPECT_LE(embedded_roots[i - 1].subject_hash, root.subject_hash) << i;
    }

    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cert) << i;
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    EXPECT_EQ(
        std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)),
        std::string(reinterpret_cast<const char*>(embedded_roots_der) + root.offset, root.length))
        << i;
    OPENSSL_free(der);
    int ok = 0;
    EXPECT_EQ(X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok),
              root.subject_hash)
        << i;
  }
  EXPECT_EQ(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), nullptr);
}

#ifdef TOLVEX_EMBED_ROOTS
// A bundle may hold a root twice, and LibreSSL refuses a whole PEM blob that does: the embedding
// keeps each certificate once, and distinct roots that share a subject both.
TEST(Roots, EmbeddingKeepsEachCertificateOnce) {
  namespace tls = testing::tls;
  const tls::Pem first = tls::issue({.common_name = "tolvex root one", .authority = true});
  const tls::Pem second = tls::issue({.common_name = "tolvex root two", .authority = true});
  const tls::Pem renewed = tls::issue({.common_name = "tolvex root one", .authority = true});
  const testing::TempDir folder;
  const std::string bundle = folder.path() + "/bundle.pem";
  const std::string source = folder.path() + "/roots.cpp";
  testing::write_file(bundle, first.certificate + second.certificate + first.certificate +
                                  renewed.certificate + second.certificate);
  testing::RunOptions options;
  options.args = {bundle, source};
  const testing::RunResult made = testing::run(TOLVEX_EMBED_ROOTS, options);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(testing::read_file(source).find("embedded_root_count = 3;"), std::string::npos);
}
#endif

}  // namespace
}  // namespace tolvex::api
