// clientProtocol: one transfer's conversation with the peer through the
// mailbox: the key exchange ("pake"), the key confirmation ("version"),
// and sealed numbered phases ("0", "1", ...). docs/session.md describes
// every byte that reaches the peer.
//
// Operations run one after another on the transfer's task, in this order:
// WritePake, ReadPake, WriteVersion, ReadVersion, then WriteAppData any
// number of times and Collect once. Not safe for concurrent use.
#ifndef ZW_WORMHOLE_CLIENT_PROTOCOL_H_
#define ZW_WORMHOLE_CLIENT_PROTOCOL_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/errors/error.h"
#include "rendezvous/client.h"
#include "wormhole/session/app_messages.h"

namespace wormhole {

class msgCollector;

class clientProtocol {
 public:
  // Subscribes to rc's event queue (MsgChan with ctx); no key yet.
  static std::shared_ptr<clientProtocol> newClientProtocol(const async::Context& ctx,
                                                           std::shared_ptr<rendezvous::Client> rc, std::string sideID,
                                                           std::string appID);
  virtual ~clientProtocol() = default;

  virtual async::Task<Status> WritePake(const async::Context& ctx, std::string code) = 0;
  virtual async::Task<Status> ReadPake(const async::Context& ctx) = 0;
  virtual async::Task<Status> WriteVersion(const async::Context& ctx) = 0;
  // No context of its own: the event queue's final error event ends the wait.
  virtual async::Task<Result<appVersionsMsg>> ReadVersion() = 0;
  // "shared key not established yet" before ReadPake has succeeded.
  [[nodiscard]] virtual Result<std::array<std::uint8_t, 32>> Verifier() const = 0;
  // Seals m as the next numbered phase; a failed call still uses its number.
  virtual async::Task<Status> WriteAppData(const async::Context& ctx, const genericMessage& m) = 0;
  // Starts the collector over the event queue (it sorts every kind); "shared
  // key not established yet" before ReadPake has succeeded.
  [[nodiscard]] virtual Result<std::shared_ptr<msgCollector>> Collect() = 0;
  // Transitional, for the callers that still name kinds (receive.cc,
  // send_text.cc, send_file.cc): the kinds were never used. Removed once
  // they call Collect().
  [[nodiscard]] Result<std::shared_ptr<msgCollector>> Collect(std::initializer_list<int>) { return Collect(); }
  // The 32-byte shared key once ReadPake has succeeded, empty before.
  [[nodiscard]] virtual std::span<const std::uint8_t> sharedKey() const = 0;
};

}  // namespace wormhole

#endif  // ZW_WORMHOLE_CLIENT_PROTOCOL_H_
