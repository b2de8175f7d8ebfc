// The records the rendezvous server sends: the envelope every message is
// first read as (GenericServerMsg::decode) and each record kind's decode.
//
// Checks: what any reader takes is one JSON value; when a record kind and
// the envelope both read a message they agree on its type; and a decoded
// record written back as JSON with its fields decodes to the same fields.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/check.h"
#include "rendezvous/internal/msgs/msgs.h"

namespace {

using namespace rendezvous::msgs;
using Json = nlohmann::json;

bool same(double a, double b) { return a == b || (!std::isfinite(a) && !std::isfinite(b)); }

// A number as JSON writes it: a non-finite one becomes null, which reads
// back as 0.
double written(double v) { return std::isfinite(v) ? v : 0; }

std::string text(const Json& j) { return j.dump(); }

template <class R>
void checkType(const Result<R>& r, const Result<GenericServerMsg>& envelope, std::string_view raw) {
  if (!r) return;
  // Whatever one reader takes is one JSON value.
  CHECK(Json::accept(raw));
  if (!envelope) return;
  CHECK(r->Type == envelope->Type);
  CHECK(same(r->ServerTX, envelope->ServerTX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const auto envelope = GenericServerMsg::Decode(raw);
  if (envelope) {
    auto again = GenericServerMsg::Decode(text({{"type", envelope->Type},
                                                {"server_tx", written(envelope->ServerTX)},
                                                {"id", envelope->ID},
                                                {"error", envelope->Error}}));
    CHECK(again && again->Type == envelope->Type && again->ID == envelope->ID && again->Error == envelope->Error &&
          again->ServerTX == written(envelope->ServerTX));
  } else {
    CHECK(!envelope.error().Text().empty());
  }

  const auto welcome = Welcome::Decode(raw);
  checkType(welcome, envelope, raw);
  if (welcome) {
    Json w = {{"motd", welcome->Welcome.MOTD},
              {"current_cli_version", welcome->Welcome.CurrentCLIVersion},
              {"error", welcome->Welcome.Error}};
    auto again =
        Welcome::Decode(text({{"type", welcome->Type}, {"welcome", w}, {"server_tx", written(welcome->ServerTX)}}));
    CHECK(again && again->Welcome.MOTD == welcome->Welcome.MOTD &&
          again->Welcome.CurrentCLIVersion == welcome->Welcome.CurrentCLIVersion &&
          again->Welcome.Error == welcome->Welcome.Error);
  }

  const auto ack = Ack::Decode(raw);
  checkType(ack, envelope, raw);
  if (ack) {
    if (envelope) CHECK(envelope->ID == ack->ID);
    auto again = Ack::Decode(text({{"type", ack->Type}, {"id", ack->ID}, {"server_tx", written(ack->ServerTX)}}));
    CHECK(again && again->ID == ack->ID && again->ServerTX == written(ack->ServerTX));
  }

  const auto allocated = AllocatedResp::Decode(raw);
  checkType(allocated, envelope, raw);
  if (allocated) {
    auto again = AllocatedResp::Decode(text({{"type", allocated->Type}, {"nameplate", allocated->Nameplate}}));
    CHECK(again && again->Nameplate == allocated->Nameplate);
  }

  const auto claimed = ClaimedResp::Decode(raw);
  checkType(claimed, envelope, raw);
  if (claimed) {
    auto again = ClaimedResp::Decode(text({{"type", claimed->Type}, {"mailbox", claimed->Mailbox}}));
    CHECK(again && again->Mailbox == claimed->Mailbox);
  }

  checkType(ReleasedResp::Decode(raw), envelope, raw);
  checkType(ClosedResp::Decode(raw), envelope, raw);

  const auto message = Message::Decode(raw);
  checkType(message, envelope, raw);
  if (message) {
    if (envelope) CHECK(envelope->ID == message->ID);
    auto again = Message::Decode(text({{"type", message->Type},
                                       {"id", message->ID},
                                       {"side", message->Side},
                                       {"phase", message->Phase},
                                       {"body", message->Body},
                                       {"server_rx", written(message->ServerRX)},
                                       {"server_tx", written(message->ServerTX)}}));
    CHECK(again && again->ID == message->ID && again->Side == message->Side && again->Phase == message->Phase &&
          again->Body == message->Body && again->ServerRX == written(message->ServerRX));
  }
  return 0;
}
