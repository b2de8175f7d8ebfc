/*
 * Checks the address filter first on literal addresses with known results, then on whatever
 * interfaces the host has. The second test can't predict addresses, so it checks properties of the
 * result instead.
 */
#include "wormhole/transit/local_addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace wormhole::transit {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalAddresses, KeepsNonLoopbackIPv4Once) {
  const struct {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;  // sorted
  } cases[] = {
      {"nothing", {}, {}},
      {"loopback only", {"127.0.0.1", "127.1.2.3", "::1"}, {}},
      {"IPv6 only", {"2001:db8::1", "fe80::1"}, {}},
      {"IPv4 kept", {"10.0.0.7", "127.0.0.1", "192.168.1.20"}, {"10.0.0.7", "192.168.1.20"}},
      {"two interfaces, one address", {"10.0.0.7", "10.0.0.7"}, {"10.0.0.7"}},
      {"IPv4-mapped counts as IPv4", {"::ffff:10.0.0.8", "10.0.0.8", "::ffff:127.0.0.1"}, {"10.0.0.8"}},
  };
  for (const auto& c : cases) {
    std::vector<ip::address> in;
    // make_address throws on malformed text, so a mistyped entry fails the test rather than being
    // skipped.
    for (const char* a : c.in) in.push_back(ip::make_address(a));
    auto got = NonLoopbackIPv4(in);
    // The header promises no order, so the result is sorted to match want.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The real enumeration (nothing is dialled): whatever this machine has,
// what is advertised obeys the same rules.
TEST(LocalAddresses, RealInterfacesGiveDottedNonLoopbackIPv4) {
  auto all = InterfaceAddresses();
  // Must be fatal, because all is dereferenced next.
  ASSERT_TRUE(all) << "getifaddrs failed";
  const bool hasLoopback = std::any_of(all->begin(), all->end(), [](const ip::address& a) { return a.is_loopback(); });
  EXPECT_TRUE(hasLoopback) << "lo should be listed";
  auto got = LocalNonLoopbackAddresses();
  // A host with only loopback gives an empty list, which passes.
  for (const auto& s : got) {
    boost::system::error_code ec;
    // The IPv4 parser also rejects the mapped form, such as ::ffff:10.0.0.8.
    auto a = ip::make_address_v4(s, ec);
    EXPECT_FALSE(ec) << s;
    EXPECT_FALSE(a.is_loopback()) << s;
  }
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace wormhole::transit
