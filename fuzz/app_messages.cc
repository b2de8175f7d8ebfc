// The application messages a peer sends through the mailbox (offers,
// answers, transit messages and their hints, errors, the "pake" and
// "version" records) and the final acknowledgement the file sender reads.
//
// Checks: a message read and written again (ToJSON) reads back to the same
// text, so writing loses nothing the reader took; the "version" record
// takes exactly the JSON objects and null; sizes of an offer are never
// negative; an acknowledgement built from a digest in the input is
// accepted for that digest and refused for another.
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/crypto/as_bytes.h"
#include "wormhole/final_ack.h"
#include "wormhole/session/app_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using nlohmann::json;

  if (auto m = wormhole::session::GenericMessageFromJSON(text)) {
    if (m->Offer && m->Offer->File) CHECK(m->Offer->File->FileSize >= 0);
    if (m->Offer && m->Offer->Directory) {
      CHECK(m->Offer->Directory->NumBytes >= 0 && m->Offer->Directory->NumFiles >= 0 &&
            m->Offer->Directory->ZipSize >= 0);
    }
    const std::string once = wormhole::session::ToJSON(*m);
    auto again = wormhole::session::GenericMessageFromJSON(once);
    CHECK(again.has_value());
    CHECK(wormhole::session::ToJSON(*again) == once);
  }

  if (auto p = wormhole::session::PakeMsgFromJSON(text)) {
    auto again = wormhole::session::PakeMsgFromJSON(wormhole::session::ToJSON(*p));
    CHECK(again && again->Body == p->Body);
  }

  const json parsed = json::parse(text, nullptr, false);
  const bool objectOrNull = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
  CHECK(wormhole::session::AppVersionsMsgFromJSON(text).has_value() == objectOrNull);

  // The final acknowledgement: the input as the record, against a fixed
  // digest; then an acknowledgement carrying the input's text as the digest.
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const auto checked = wormhole::CheckFinalAck(crypto::AsBytes(text), digest);
  if (checked) CHECK(parsed.is_object() && parsed.value("ack", "") == "ok");

  if (!parsed.is_discarded() && parsed.is_string()) {
    const std::string theirs = parsed.get<std::string>();
    const std::string ack = json{{"ack", "ok"}, {"sha256", theirs}}.dump();
    std::string lowered = theirs;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CHECK(wormhole::CheckFinalAck(crypto::AsBytes(ack), lowered).has_value());
    CHECK(wormhole::CheckFinalAck(crypto::AsBytes(ack), lowered + "0").has_value() == false);
  }
  return 0;
}
