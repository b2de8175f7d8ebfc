/*
 * Fills a TLS context with the platform's default certificate authorities, using one of two bodies
 * of the same function picked at compile time.
 */
#include "rendezvous/system_roots.h"

#ifdef _WIN32
// windows.h before the headers that use it.
#include <windows.h>

#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rendezvous {

#ifdef _WIN32

std::size_t TrustSystemRoots(boost::asio::ssl::context& tls) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return 0;
  X509_STORE* trusted = SSL_CTX_get_cert_store(tls.native_handle());
  std::size_t added = 0;
  // Each call frees the context passed in, so a skipped certificate needs no cleanup of its own.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    // Parsing advances der, which is why it is a separate pointer.
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    if (X509_STORE_add_cert(trusted, x) == 1) ++added;
    // The store holds its own reference, so ours is dropped either way.
    X509_free(x);
  }
  CertCloseStore(store, 0);
  return added;
}

#else

std::size_t TrustSystemRoots(boost::asio::ssl::context& tls) {
  boost::system::error_code ignored;  // no store: every verification fails
  tls.set_default_verify_paths(ignored);
  return 0;
}

#endif

}  // namespace rendezvous
