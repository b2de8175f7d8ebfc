#include "wormhole/session/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"

namespace wormhole {
namespace {

using Element = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The encoding of the neutral element: y = 1, x = 0.
constexpr Element kIdentity = {1};

// Reads bytes as a big-endian integer and reduces it modulo the group
// order; libsodium takes scalars little-endian.
Scalar reduceBigEndian(std::span<const std::uint8_t> bigEndian) {
  std::array<std::uint8_t, 64> wide{};
  std::reverse_copy(bigEndian.begin(), bigEndian.end(), wide.begin());
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// scalar * point for a point of the prime-order group. libsodium refuses a
// zero scalar and the neutral element as input or result; both stand for
// the neutral element here.
Element multiply(const Scalar& scalar, const Element& point) {
  if (sodium_is_zero(scalar.data(), scalar.size()) || point == kIdentity) return kIdentity;
  Element out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0)
    internalFault("spake2: scalar multiplication of a group element failed");
  return out;
}

}  // namespace

const std::array<std::uint8_t, 32>& spake2ElementS() {
  static const Element s = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                            0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                            0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};
  return s;
}

std::unique_ptr<spake2> spake2::start(std::string_view password, std::string_view identity) {
  std::array<std::uint8_t, 64> r{};
  crypto::randomBytes(r);
  auto s = startWithSecretBytes(password, identity, r);
  sodium_memzero(r.data(), r.size());
  return s;
}

std::unique_ptr<spake2> spake2::startWithSecretBytes(std::string_view password, std::string_view identity,
                                                     std::span<const std::uint8_t, 64> secretBytes) {
  std::unique_ptr<spake2> s(new spake2());
  s->init(password, identity, secretBytes);
  return s;
}

void spake2::init(std::string_view password, std::string_view identity,
                  std::span<const std::uint8_t, 64> secretBytes) {
  crypto::ensureSodium();
  passwordDigest_ = crypto::sha256(password);
  identityDigest_ = crypto::sha256(identity);

  auto pwBytes = crypto::hkdfSha256({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, {},
                                    {reinterpret_cast<const std::uint8_t*>("SPAKE2 pw"), 9}, 48);
  pw_ = reduceBigEndian(pwBytes);
  sodium_memzero(pwBytes.data(), pwBytes.size());
  secret_ = reduceBigEndian(secretBytes);

  // X = x*B + p*S
  Element xB{};
  if (crypto_scalarmult_ed25519_base_noclamp(xB.data(), secret_.data()) != 0)
    internalFault("spake2: zero secret scalar");
  Element pS = multiply(pw_, spake2ElementS());
  if (crypto_core_ed25519_add(element_.data(), xB.data(), pS.data()) != 0) internalFault("spake2: point addition");
  sodium_memzero(xB.data(), xB.size());
  sodium_memzero(pS.data(), pS.size());

  message_[0] = kSymmetricSide;
  std::copy(element_.begin(), element_.end(), message_.begin() + 1);
}

spake2::~spake2() {
  sodium_memzero(passwordDigest_.data(), passwordDigest_.size());
  sodium_memzero(pw_.data(), pw_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Result<crypto::Key> spake2::finish(std::span<const std::uint8_t> peerMessage) const {
  if (peerMessage.empty()) return fail("SPAKE2 message is empty");
  if (peerMessage.size() != kMessageBytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "SPAKE2 message has %zu bytes, want 33", peerMessage.size());
    return fail(buf);
  }
  Element peer{};
  std::copy(peerMessage.begin() + 1, peerMessage.end(), peer.begin());

  // Strict decoding leaves one encoding of the neutral element; every
  // other encoding that libsodium does not accept as a point of the
  // prime-order group (off the curve, non-canonical, small or mixed order)
  // is refused as such.
  if (peer == kIdentity) return fail("Element is zero");
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return fail("Element is not in right group");
  if (peer == element_) return fail("Reflection attack  detected. Aborting");
  if (peerMessage[0] == 'A' || peerMessage[0] == 'B') {
    std::string text = "I'm in symmetric mode but got side ";
    text += static_cast<char>(peerMessage[0]);
    return fail(std::move(text));
  }

  // K = x * (Y - p*S)
  Element pS = multiply(pw_, spake2ElementS());
  Element unblinded{};
  if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), pS.data()) != 0)
    internalFault("spake2: point subtraction");
  Element k = multiply(secret_, unblinded);

  // Transcript: both digests, the two elements in byte order, then K; every
  // part has its full fixed length.
  std::array<std::uint8_t, 160> transcript{};
  const Element& first = std::min(element_, peer);
  const Element& second = std::max(element_, peer);
  auto at = transcript.begin();
  at = std::copy(passwordDigest_.begin(), passwordDigest_.end(), at);
  at = std::copy(identityDigest_.begin(), identityDigest_.end(), at);
  at = std::copy(first.begin(), first.end(), at);
  at = std::copy(second.begin(), second.end(), at);
  std::copy(k.begin(), k.end(), at);
  auto digest = crypto::sha256(transcript);
  crypto::Key key(digest);

  sodium_memzero(pS.data(), pS.size());
  sodium_memzero(unblinded.data(), unblinded.size());
  sodium_memzero(k.data(), k.size());
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(digest.data(), digest.size());
  return key;
}

}  // namespace wormhole
