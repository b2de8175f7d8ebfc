/*
 * Checks the splitting, joining and port reading of host:port text, mostly through tables of input
 * and expected result. Splitting and port reading are tested apart because they accept different
 * things: "host:http" splits, yet "http" is no port. The last test feeds joined text back to the
 * splitter, tying the two together.
 */
#include "wormhole/transit/host_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wormhole::transit {
namespace {

// Accepted forms come first, then refused ones with their full error text, so a change of wording
// fails here too. An empty host or an empty port still counts as a valid split.
TEST(HostPort, Split) {
  struct Good {
    const char* in;
    const char* host;
    const char* port;
  } goods[] = {
      {"host:4001", "host", "4001"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::1]:4001", "::1", "4001"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"host:http", "host", "http"},  // the port need not be numeric here
      {"[]:1", "", "1"},
  };
  for (const auto& g : goods) {
    auto r = SplitHostPort(g.in);
    // ASSERT leaves the test on failure, so the lines below never read a pair that isn't there.
    ASSERT_TRUE(r) << g.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, g.host) << g.in;
    EXPECT_EQ(r->second, g.port) << g.in;
  }

  struct Bad {
    const char* in;
    const char* err;
  } bads[] = {
      {"host", "address host: missing port in address"},
      {"", "missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
  };
  // The inputs reach each error of the splitter, including both ways a closing bracket can be
  // followed by the wrong character.
  for (const auto& b : bads) {
    auto r = SplitHostPort(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().Text(), b.err) << b.in;
  }
}

// The one reading of a port for every address the program dials or
// advertises: decimal digits naming 1 to 65535, nothing else.
TEST(HostPort, ParsePort) {
  // The cases sit on both edges of the range, 1 and 65535 against 0 and 65536. The 23-digit number
  // exceeds 64 bits and so needs the early stop in the digit loop.
  const struct {
    const char* in;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"1", 1},
      {"4001", 4001},
      {"65535", 65535},
      {"0080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8o", std::nullopt},
      {"http", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.port) << '"' << c.in << '"';
}

TEST(HostPort, JoinRoundTrips) {
  EXPECT_EQ(JoinHostPort("host", "4001"), "host:4001");
  EXPECT_EQ(JoinHostPort("::1", "4001"), "[::1]:4001");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  // Splitting must undo the brackets that joining adds: "::1" becomes "[::1]:4001" and comes back
  // as "::1". The zone in "fe80::1%eth0" must survive as well.
  for (const char* host : {"127.0.0.1", "::1", "fe80::1%eth0", "relay.example.test"}) {
    auto r = SplitHostPort(JoinHostPort(host, "4001"));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->first, host);
    EXPECT_EQ(r->second, "4001");
  }
}

}  // namespace
}  // namespace wormhole::transit
