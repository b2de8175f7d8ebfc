// The certificate authorities a wss connection trusts by default: the
// system's own. On Windows those live in the "ROOT" certificate store,
// which OpenSSL does not read (and there is no /etc/ssl/certs).
#ifndef ZW_RENDEZVOUS_SYSTEM_ROOTS_H_
#define ZW_RENDEZVOUS_SYSTEM_ROOTS_H_

#include <boost/asio/ssl/context.hpp>
#include <cstddef>

namespace rendezvous {

// Makes tls trust the system's certificate authorities: on Windows every
// certificate of the "ROOT" system store is added to its verify store;
// elsewhere OpenSSL's default paths are set. Returns how many certificates
// were added from the Windows store (0 elsewhere).
std::size_t TrustSystemRoots(boost::asio::ssl::context& tls);

}  // namespace rendezvous

#endif  // ZW_RENDEZVOUS_SYSTEM_ROOTS_H_
