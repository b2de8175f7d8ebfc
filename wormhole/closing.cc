#include "wormhole/closing.h"

#include "internal/crypto/hex.h"

namespace wormhole {

async::Task<Status> verifierCheck(const Client& c, clientProtocol& proto, const async::Context& ctx) {
  if (!c.VerifierOk) co_return Status{};
  auto v = proto.Verifier();
  if (!v) co_return fail(v.error());
  if (c.VerifierOk(crypto::hexEncode(*v))) co_return Status{};
  genericMessage refusal;
  refusal.Error = kVerifierRejected;
  auto w = co_await proto.WriteAppData(ctx, refusal);
  if (!w) co_return fail(w.error());
  co_return fail(kVerifierRejected);
}

std::string closingMood(const std::optional<Error>& err) {
  if (!err) return "happy";
  if (*err == errDecryptFailed()) return "scary";
  return "errory";
}

}  // namespace wormhole
