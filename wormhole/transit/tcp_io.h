// The TCP steps both sides of a transit connection take: dialling a peer's
// address, whole reads and writes bound to a context, closing without a
// word, and the relay request. Internal to transit (file_transport and its
// two races).
#ifndef ZW_WORMHOLE_TRANSIT_TCP_IO_H_
#define ZW_WORMHOLE_TRANSIT_TCP_IO_H_

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/async/context.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "wormhole/transit/handshake.h"

namespace wormhole::transit {

// The transit key, shared by a transport and every task it starts; wiped
// when the last of them is done.
using SharedTransitKey = std::shared_ptr<const crypto::Key>;

// Closes the socket, ignoring any error.
void CloseQuietly(boost::asio::ip::tcp::socket& s);

// Turns Nagle's algorithm off: handshake lines and the final
// acknowledgement are small writes that must not wait.
void NoDelay(boost::asio::ip::tcp::socket& s);

// Reads exactly out.size() bytes. The end of ctx cancels the read and is
// the error; a connection closed before the first byte is ErrEOF(), after
// it ErrUnexpectedEOF(); otherwise "read: <system text>".
async::Task<Status> ReadExact(const async::Context& ctx, boost::asio::ip::tcp::socket& s, std::span<char> out);

// Writes all of data. The end of ctx cancels the write and is the error;
// otherwise "write: <system text>".
async::Task<Status> WriteAll(const async::Context& ctx, boost::asio::ip::tcp::socket& s, std::string_view data);

// Opens a TCP connection to a.host (an address, or a name, each address
// it resolves to tried in turn) and a.port under ctx, with Nagle's
// algorithm off. Errors: ctx's, "dial tcp <a.text>: invalid port" for a
// port outside 1 to 65535, "dial tcp <a.text>: <system text>".
async::Task<Result<boost::asio::ip::tcp::socket>> DialTCP(const async::Context& ctx, PeerAddress a);

// Writes the relay request for key and reads the relay's answer, which
// comes once the peer's connection with the same token has arrived; bound
// to ctx. Error: an I/O error, or "got non ok status from relay server".
async::Task<Status> RequestRelay(const async::Context& ctx, boost::asio::ip::tcp::socket& s, const crypto::Key& key);

// The handshake line got equals want, every byte examined.
[[nodiscard]] bool SameSecret(std::string_view got, std::string_view want);

}  // namespace wormhole::transit

#endif  // ZW_WORMHOLE_TRANSIT_TCP_IO_H_
