#include "api/roots.hpp"

#include <dlfcn.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <string_view>

namespace tolvex::api {

// The OpenSSL functions the lookup needs, taken from the library libcurl itself was loaded with,
// so that both always agree on one OpenSSL.
struct Roots::OpenSsl {
  decltype(&::SSL_CTX_get_cert_store) ctx_get_cert_store = nullptr;
  decltype(&::X509_STORE_add_lookup) store_add_lookup = nullptr;
  decltype(&::X509_STORE_add_cert) store_add_cert = nullptr;
  decltype(&::X509_LOOKUP_meth_new) meth_new = nullptr;
  decltype(&::X509_LOOKUP_meth_free) meth_free = nullptr;
  decltype(&::X509_LOOKUP_meth_set_get_by_subject) meth_set_get_by_subject = nullptr;
  decltype(&::X509_LOOKUP_set_method_data) set_method_data = nullptr;
  decltype(&::X509_LOOKUP_get_method_data) get_method_data = nullptr;
  decltype(&::X509_LOOKUP_get_store) lookup_get_store = nullptr;
  decltype(&::X509_NAME_hash_ex) name_hash = nullptr;
  decltype(&::X509_NAME_cmp) name_cmp = nullptr;
  decltype(&::X509_get_subject_name) get_subject_name = nullptr;
  decltype(&::d2i_X509) d2i = nullptr;
  decltype(&::X509_free) free = nullptr;
  decltype(&::X509_OBJECT_set1_X509) object_set1 = nullptr;

  // Every function, or nullopt when the library is not OpenSSL 3.
  static std::optional<OpenSsl> resolve(const CurlLib& lib) {
    const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr ||
        !std::string_view(info->ssl_version).starts_with("OpenSSL/3")) {
      return std::nullopt;
    }
    OpenSsl ssl;
    bool complete = true;
    const auto take = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib.handle, name));
      complete = complete && slot != nullptr;
    };
    take(ssl.ctx_get_cert_store, "SSL_CTX_get_cert_store");
    take(ssl.store_add_lookup, "X509_STORE_add_lookup");
    take(ssl.store_add_cert, "X509_STORE_add_cert");
    take(ssl.meth_new, "X509_LOOKUP_meth_new");
    take(ssl.meth_free, "X509_LOOKUP_meth_free");
    take(ssl.meth_set_get_by_subject, "X509_LOOKUP_meth_set_get_by_subject");
    take(ssl.set_method_data, "X509_LOOKUP_set_method_data");
    take(ssl.get_method_data, "X509_LOOKUP_get_method_data");
    take(ssl.lookup_get_store, "X509_LOOKUP_get_store");
    take(ssl.name_hash, "X509_NAME_hash_ex");
    take(ssl.name_cmp, "X509_NAME_cmp");
    take(ssl.get_subject_name, "X509_get_subject_name");
    take(ssl.d2i, "d2i_X509");
    take(ssl.free, "X509_free");
    take(ssl.object_set1, "X509_OBJECT_set1_X509");
    if (!complete) return std::nullopt;
    return ssl;
  }
};

namespace {

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    if ((column += 4) == 64) {
      out += '\n';
      column = 0;
    }
  }
  if (column != 0) out += '\n';
}

}  // namespace

std::string embedded_roots_pem() {
  std::string pem;
  for (std::size_t i = 0; i < embedded_root_count; ++i) {
    const EmbeddedRoot& root = embedded_roots[i];
    pem += "-----BEGIN CERTIFICATE-----\n";
    append_base64(pem,
                  std::string_view(reinterpret_cast<const char*>(embedded_roots_der) + root.offset,
                                   root.length));
    pem += "-----END CERTIFICATE-----\n";
  }
  return pem;
}

const Roots::OpenSsl* Roots::openssl(const CurlLib* lib) {
  static const std::optional<OpenSsl> ssl = OpenSsl::resolve(*lib);
  return ssl ? &*ssl : nullptr;
}

Roots::Roots(const CurlLib& lib) : certs_(embedded_root_count, nullptr) {
  const OpenSsl* ssl = openssl(&lib);
  if (ssl == nullptr) return;
  method_ = ssl->meth_new("tolvex compiled-in roots");
  if (method_ == nullptr) return;
  // The lookup finds its Roots through its method data, set in install().
  ssl->meth_set_get_by_subject(method_, &Roots::find);
  ssl_ = ssl;
}

Roots::~Roots() {
  if (ssl_ == nullptr) return;
  for (X509* cert : certs_) {
    if (cert != nullptr) ssl_->free(cert);
  }
  ssl_->meth_free(method_);
}

const std::string& Roots::pem() {
  if (pem_.empty()) pem_ = embedded_roots_pem();
  return pem_;
}

X509* Roots::decoded(std::size_t index) {
  if (certs_[index] == nullptr) {
    const EmbeddedRoot& root = embedded_roots[index];
    const unsigned char* der = embedded_roots_der + root.offset;
    certs_[index] = ssl_->d2i(nullptr, &der, static_cast<long>(root.length));
  }
  return certs_[index];
}

CURLcode Roots::install(CURL*, void* ssl_ctx, void* self) {
  auto& roots = *static_cast<Roots*>(self);
  X509_STORE* store = roots.ssl_->ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  X509_LOOKUP* lookup =
      store != nullptr ? roots.ssl_->store_add_lookup(store, roots.method_) : nullptr;
  if (lookup == nullptr) return CURLE_SSL_CACERT_BADFILE;
  roots.ssl_->set_method_data(lookup, reinterpret_cast<char*>(&roots));
  return CURLE_OK;
}

// Adds every root whose subject is `name` to the lookup's store and hands back the first, as
// OpenSSL's hashed-directory lookup does (one subject may name several roots: a renewed key).
int Roots::find(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  // Only called for a lookup that install() added, after a Roots has resolved the table.
  const OpenSsl& ssl = *openssl(nullptr);
  auto* roots = reinterpret_cast<Roots*>(ssl.get_method_data(lookup));
  if (roots == nullptr) return 0;
  int hashed = 0;
  const unsigned long hash = ssl.name_hash(name, nullptr, nullptr, &hashed);
  if (!hashed) return 0;
  const EmbeddedRoot* end = embedded_roots + embedded_root_count;
  const EmbeddedRoot* at = std::lower_bound(
      embedded_roots, end, hash,
      [](const EmbeddedRoot& root, unsigned long h) { return root.subject_hash < h; });
  X509_STORE* store = ssl.lookup_get_store(lookup);
  X509* first = nullptr;
  for (; at != end && at->subject_hash == hash; ++at) {
    X509* cert = roots->decoded(static_cast<std::size_t>(at - embedded_roots));
    if (cert == nullptr || ssl.name_cmp(ssl.get_subject_name(cert), name) != 0) continue;
    ssl.store_add_cert(store, cert);
    if (first == nullptr) first = cert;
  }
  // The caller takes its own reference to what is handed back, so this one is returned at once.
  if (first == nullptr || !ssl.object_set1(found, first)) return 0;
  ssl.free(first);
  return 1;
}

}  // namespace tolvex::api
