#pragma once
// TLS contexts for the stand-in (a fresh self-signed certificate) and for the raw test client.
#include <string>

#include "support/http_wire.hpp"

namespace tolvex::testing::tls {

struct ServerIdentity {
  wire::SslCtxPtr context;
  std::string certificate_pem;
};

// An EC P-256 key and an X.509 v3 certificate for IP 127.0.0.1, valid from now for one day.
ServerIdentity make_self_signed_server();

// Trusts only the certificates in `trusted_pem`.
wire::SslCtxPtr make_client_context(const std::string& trusted_pem);

}  // namespace tolvex::testing::tls
