/*
 * Lists the addresses of the machine's network interfaces and reduces them to distinct IPv4 texts
 * without loopback. InterfaceAddresses has one body for Windows and one for other systems; both
 * convert entries through fromSockaddr and return nothing when the system call fails.
 * LocalNonLoopbackAddresses passes that list to NonLoopbackIPv4, which makes no system calls
 * itself.
 */
#include "wormhole/transit/local_addresses.h"

#include <cstring>
#include <set>

#ifdef _WIN32
// winsock2.h must come before the headers that use it.
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>
#else
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace wormhole::transit {
namespace {

namespace ip = boost::asio::ip;

// Gives nothing for a null pointer or a family other than IPv4 and IPv6, so callers can pass on
// entries unchecked.
std::optional<ip::address> fromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip::address_v4::bytes_type b;
    static_assert(sizeof(b) == sizeof(in->sin_addr));
    // The socket structure holds the address in network byte order, which is the order bytes_type
    // expects, so no swap is needed.
    std::memcpy(b.data(), &in->sin_addr, b.size());
    return ip::address(ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    static_assert(sizeof(b) == sizeof(in6->sin6_addr));
    std::memcpy(b.data(), &in6->sin6_addr, b.size());
    // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
    return ip::address(ip::address_v6(b, in6->sin6_scope_id));
  }
  return std::nullopt;
}

}  // namespace

#ifdef _WIN32

std::optional<std::vector<ip::address>> InterfaceAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call writes the needed length to size, and the next round
  // grows to it. The need can rise again between calls, hence several tries; a third overflow ends
  // as a failure below.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<ip::address> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    // As on Linux, where a down interface has no addresses to list.
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (auto addr = fromSockaddr(u->Address.lpSockaddr)) out.push_back(*addr);
    }
  }
  return out;
}

#else

std::optional<std::vector<ip::address>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<ip::address> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface network address carries its prefix (netmask); link-layer
    // entries and addresses without one are not network addresses.
    if (i->ifa_netmask == nullptr) continue;
    if (auto addr = fromSockaddr(i->ifa_addr)) out.push_back(*addr);
  }
  // The entries were copied into out, so nothing refers to the list any more.
  freeifaddrs(list);
  return out;
}

#endif

std::vector<std::string> NonLoopbackIPv4(std::span<const ip::address> addrs) {
  std::set<std::string> kept;
  for (const auto& a : addrs) {
    ip::address_v4 v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    } else {
      continue;
    }
    if (v4.is_loopback()) continue;
    kept.insert(v4.to_string());
  }
  return {kept.begin(), kept.end()};
}

std::vector<std::string> LocalNonLoopbackAddresses() {
  auto addrs = InterfaceAddresses();
  // A failed query looks the same to the caller as a machine without suitable addresses: an empty
  // list.
  if (!addrs) return {};
  return NonLoopbackIPv4(*addrs);
}

}  // namespace wormhole::transit
