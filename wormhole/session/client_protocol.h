// clientProtocol: one transfer's conversation with the peer through the
// mailbox: the key exchange ("pake"), the key confirmation ("version"),
// and sealed numbered phases ("0", "1", ...). docs/session.md describes
// every byte that reaches the peer.
//
// Operations run one after another on the transfer's task, in this order:
// WritePake, ReadPake, WriteVersion, ReadVersion, then WriteAppData any
// number of times and Collect once. Not safe for concurrent use.
#ifndef ZW_WORMHOLE_SESSION_CLIENT_PROTOCOL_H_
#define ZW_WORMHOLE_SESSION_CLIENT_PROTOCOL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/async/context.h"
#include "internal/crypto/secretbox.h"
#include "internal/errors/error.h"
#include "rendezvous/client.h"
#include "wormhole/session/app_messages.h"

namespace wormhole::session {

class msgCollector;
class Spake2;

class clientProtocol {
 public:
  // Subscribes to rc's event queue (MsgChan with ctx); no key yet.
  static std::shared_ptr<clientProtocol> newClientProtocol(const async::Context& ctx,
                                                           std::shared_ptr<rendezvous::Client> rc, std::string sideID,
                                                           std::string appID);
  // Made by newClientProtocol; public for make_shared.
  clientProtocol(async::Executor ex, std::shared_ptr<rendezvous::Client> rc, std::shared_ptr<rendezvous::EventQueue> ch,
                 std::string sideID, std::string appID);
  clientProtocol(const clientProtocol&) = delete;
  clientProtocol& operator=(const clientProtocol&) = delete;
  ~clientProtocol();

  async::Task<Status> WritePake(const async::Context& ctx, std::string code);
  async::Task<Status> ReadPake(const async::Context& ctx);
  async::Task<Status> WriteVersion(const async::Context& ctx);
  // No context of its own: the event queue's final error event ends the wait.
  async::Task<Result<appVersionsMsg>> ReadVersion();
  // "shared key not established yet" before ReadPake has succeeded.
  [[nodiscard]] Result<std::array<std::uint8_t, 32>> Verifier() const;
  // Seals m as the next numbered phase; a failed call still uses its number.
  async::Task<Status> WriteAppData(const async::Context& ctx, const genericMessage& m);
  // Starts the collector over the event queue (it sorts every kind); "shared
  // key not established yet" before ReadPake has succeeded.
  [[nodiscard]] Result<std::shared_ptr<msgCollector>> Collect();
  // The 32-byte shared key once ReadPake has succeeded, empty before.
  [[nodiscard]] std::span<const std::uint8_t> SharedKey() const;

 private:
  // Waits for the next event or the end of ctx, and reads its body as
  // hexadecimal JSON without opening it.
  async::Task<Status> readPlaintext(const async::Context& ctx, std::string_view phase, pakeMsg& record);

  async::Executor ex_;
  std::shared_ptr<rendezvous::Client> rc_;
  std::shared_ptr<rendezvous::EventQueue> ch_;
  std::string sideID_;
  std::string appID_;
  std::unique_ptr<Spake2> spake_;
  std::optional<crypto::Key> sharedKey_;
  std::uint64_t phaseCounter_ = 0;
};

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_CLIENT_PROTOCOL_H_
