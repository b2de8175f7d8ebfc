/*
 * Cuts the request line apart from the front: each step strips a piece from one shrinking view, so
 * the steps must stay in line order, and the first mismatch yields an empty result.
 */
#include "devserver/relay/request.h"

#include <algorithm>

namespace devrelay {
namespace {

bool isLowerHex(std::string_view s, std::size_t length) {
  return s.size() == length &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes prefix from s; false when s does not start with it.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<RelayRequest> ParseRelayRequest(std::string_view line) {
  constexpr std::size_t kTokenLength = 64, kSideLength = 16;
  if (!take(line, "please relay ")) return std::nullopt;
  // substr stops at the end of the line, so a short line gives a short token, which isLowerHex
  // refuses by its size.
  std::string_view token = line.substr(0, kTokenLength);
  line.remove_prefix(token.size());
  if (!isLowerHex(token, kTokenLength) || !take(line, " for side ")) return std::nullopt;
  std::string_view side = line.substr(0, kSideLength);
  line.remove_prefix(side.size());
  if (!isLowerHex(side, kSideLength) || line != "\n") return std::nullopt;
  return RelayRequest{std::string(token), std::string(side)};
}

}  // namespace devrelay
