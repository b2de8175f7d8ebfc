/*
 * Judges the record that ends a file transfer: it is parsed once, both members are taken from it
 * through one lookup, and the first check to fail supplies the error.
 */
#include "wormhole/final_ack.h"

#include "internal/json/object_reader.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace wormhole {

Status CheckFinalAck(std::span<const std::uint8_t> record, std::string_view ourDigestHex) {
  std::string_view text(reinterpret_cast<const char*>(record.data()), record.size());
  auto ack = jsonread::ParseObject(text, jsonread::NullReads::asProblem);
  if (!ack) return Fail("invalid character in final ack from receiver");
  auto field = [&](const char* key) -> Result<std::string> {
    auto it = ack->find(key);
    if (it == ack->end() || it->is_null()) return std::string();
    if (!it->is_string()) return Fail(std::string("json: cannot unmarshal into field ") + key + " of type string");
    return it->get<std::string>();
  };
  auto ackText = field("ack");
  if (!ackText) return Fail(ackText.error());
  // Both members are read before either value is judged, so a sha256 of the wrong type is reported
  // even when ack isn't "ok".
  auto theirs = field("sha256");
  if (!theirs) return Fail(theirs.error());
  if (*ackText != "ok") return Fail("got non ok final ack from receiver");
  // Lowercased in a copy, so that the mismatch error still quotes the digest as the receiver wrote
  // it.
  std::string lowered = *theirs;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lowered != ourDigestHex) {
    return Fail("receiver sha256 mismatch " + *theirs + " vs " + std::string(ourDigestHex));
  }
  return {};
}

}  // namespace wormhole
