#include "devserver/relay/pump.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace devrelay {
namespace {

using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// Large enough that a loopback transfer costs few system calls per MB.
constexpr std::size_t kBufferSize = 256 * 1024;

void closeBoth(tcp::socket& a, tcp::socket& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// One direction. faults apply only when given (a to b).
async::Task<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t& count, PumpFaults faults) {
  std::vector<unsigned char> buf(kBufferSize);
  while (true) {
    std::size_t want = buf.size();
    if (faults.cutAfter) {
      if (count >= *faults.cutAfter) {
        closeBoth(from, to);
        co_return;
      }
      // Never read past the cut, so that exactly that many bytes arrive.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *faults.cutAfter - count));
    }
    auto [rec, n] = co_await from.async_read_some(boost::asio::buffer(buf.data(), want), async::kUseTuple);
    if (rec) break;
    if (faults.flipOffset && *faults.flipOffset >= count && *faults.flipOffset - count < n) {
      buf[*faults.flipOffset - count] ^= 0x01;
    }
    auto [wec, written] = co_await boost::asio::async_write(to, boost::asio::buffer(buf.data(), n), async::kUseTuple);
    if (wec) break;
    count += written;
  }
  // What was read has been written; let the other side see the end before
  // both go (the other direction's pending wait ends with the close).
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  closeBoth(from, to);
}

}  // namespace

async::Task<PumpCounts> PumpPair(tcp::socket& a, tcp::socket& b, PumpFaults faults) {
  PumpCounts counts;
  co_await (pump(a, b, counts.aToB, faults) && pump(b, a, counts.bToA, PumpFaults{}));
  co_return counts;
}

}  // namespace devrelay
