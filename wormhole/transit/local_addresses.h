// This machine's interface addresses, as advertised in direct transit
// hints. The platform-specific enumeration lives in local_addresses.cc;
// the filter is plain and testable.
#ifndef ZW_WORMHOLE_TRANSIT_LOCAL_ADDRESSES_H_
#define ZW_WORMHOLE_TRANSIT_LOCAL_ADDRESSES_H_

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wormhole::transit {

// Every address assigned to a network interface (with its prefix), or
// none when the platform cannot say.
std::optional<std::vector<boost::asio::ip::address>> InterfaceAddresses();

// The IPv4 addresses among addrs that are not loopback, in dotted-decimal
// form and without duplicates. An IPv4-mapped IPv6 address counts as IPv4;
// other IPv6 addresses are dropped.
std::vector<std::string> NonLoopbackIPv4(std::span<const boost::asio::ip::address> addrs);

// NonLoopbackIPv4 of InterfaceAddresses(); empty when enumeration fails.
// The initial value of nonLocalhostAddresses.
std::vector<std::string> LocalNonLoopbackAddresses();

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_LOCAL_ADDRESSES_H_
