// The byte pump of one relayed pair: everything read from one connection
// is written to the other, in both directions at once, until either side
// ends. Then both connections are closed (after the end has been passed on
// to the other side), whichever direction saw it.
#ifndef ZW_DEVSERVER_RELAY_PUMP_H_
#define ZW_DEVSERVER_RELAY_PUMP_H_

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>

#include "internal/async/task.h"

namespace devrelay {

// Deliberate damage to the a-to-b direction, for tests of the peers' error
// paths. Offsets count from the first byte relayed from a to b.
struct PumpFaults {
  std::optional<std::uint64_t> cutAfter;    // close both, at once, after this many bytes
  std::optional<std::uint64_t> flipOffset;  // xor 0x01 into the byte at this offset
};

struct PumpCounts {
  std::uint64_t aToB = 0;
  std::uint64_t bToA = 0;
};

// Relays between a and b until either side ends; both are closed when it
// returns. Never fails: a broken connection is simply an end.
async::Task<PumpCounts> PumpPair(boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b, PumpFaults faults);

}  // namespace devrelay

#endif  // ZW_DEVSERVER_RELAY_PUMP_H_
