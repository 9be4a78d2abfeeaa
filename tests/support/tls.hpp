#pragma once
// Certificates for the tests (EC P-256 keys, X.509 v3) and TLS contexts for the stand-in and for
// the raw test client.
#include <chrono>
#include <string>
#include <vector>

#include "support/http_wire.hpp"

namespace tolvex::testing::tls {

// A certificate and its private key, in PEM.
struct Pem {
  std::string certificate, key;
};

struct CertificateRequest {
  std::string common_name{};
  bool authority = false;            // a CA that may sign certificates
  std::vector<std::string> names{};  // subjectAltName entries: DNS names or IP addresses
  // Validity relative to now; a minute of slack by default for clocks that round differently.
  std::chrono::seconds valid_from{-60};
  std::chrono::seconds valid_until{std::chrono::hours(24)};
};

// A certificate with a fresh key, signed by `issuer` (self-signed when it is null).
Pem issue(const CertificateRequest& request, const Pem* issuer = nullptr);

// The name under which OpenSSL looks a CA certificate up in a directory ("<hash>.0").
std::string hashed_file_name(const std::string& certificate_pem);

struct ServerIdentity {
  wire::SslCtxPtr context;
  std::string certificate_pem;  // the chain served, the server's certificate first
};

// A fresh self-signed certificate for IP 127.0.0.1, valid from now for one day.
ServerIdentity make_self_signed_server();

// Serves `chain_pem` (the server's certificate first, then its issuers) with `key_pem`.
ServerIdentity make_server(const std::string& chain_pem, const std::string& key_pem);

// Trusts only the certificates in `trusted_pem`.
wire::SslCtxPtr make_client_context(const std::string& trusted_pem);

}  // namespace tolvex::testing::tls
