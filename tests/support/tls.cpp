#include "support/tls.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvex::testing::tls {
namespace {

using wire::Deleter;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  std::string message = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "creating a certificate extension");
  check(X509_add_ext(cert, extension.get(), -1) == 1, "adding a certificate extension");
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing the certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

ServerIdentity make_self_signed_server() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generating an EC key");

  CertPtr cert(X509_new());
  check(cert != nullptr, "allocating a certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the certificate version");
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1,
        "drawing a serial number");
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1,
        "setting the serial number");
  // A minute of slack before now, for clocks that round differently.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "setting notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60) != nullptr,
        "setting notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto add_name = [&](const char* field, const char* value) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1,
          "setting the certificate name");
  };
  add_name("O", "tolvex stand-in");
  add_name("CN", "127.0.0.1");
  check(X509_set_issuer_name(cert.get(), name) == 1, "setting the issuer");

  add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the certificate");

  wire::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  check(context != nullptr, "creating the TLS context");
  check(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1,
        "setting the TLS version");
  check(SSL_CTX_use_certificate(context.get(), cert.get()) == 1, "using the certificate");
  check(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "using the key");
  check(SSL_CTX_check_private_key(context.get()) == 1, "checking the key");
  // Clients that drop the connection without close_notify are ordinary here.
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ServerIdentity{std::move(context), to_pem(cert.get())};
}

wire::SslCtxPtr make_client_context(const std::string& trusted_pem) {
  wire::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  check(context != nullptr, "creating the TLS context");
  BioPtr bio(BIO_new_mem_buf(trusted_pem.data(), static_cast<int>(trusted_pem.size())));
  check(bio != nullptr, "reading the trusted certificates");
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  int added = 0;
  while (CertPtr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    check(X509_STORE_add_cert(store, cert.get()) == 1, "trusting a certificate");
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) throw std::runtime_error("no certificate in the trusted PEM text");
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

}  // namespace tolvex::testing::tls
