#include "wormhole/session/spake2.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "internal/crypto/as_bytes.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"

namespace wormhole::session {
namespace {

// A public group element (ours, the peer's, S).
using Element = std::array<std::uint8_t, 32>;
// A scalar, or an element that must stay secret (x*B, p*S, Y - p*S, K):
// wiped when it goes out of scope, on every way out.
using Secret32 = crypto::SecretBytes<32>;
using Bytes32 = std::span<const std::uint8_t, 32>;

// The encoding of the neutral element: y = 1, x = 0.
constexpr Element kIdentity = {1};

using crypto::AsBytes;

// Reads bytes (at most 64) as a big-endian integer and reduces it modulo
// the group order into out; libsodium takes scalars little-endian.
void reduceBigEndian(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t> bigEndian) {
  crypto::SecretBytes<64> wide;
  std::reverse_copy(bigEndian.begin(), bigEndian.end(), wide.Writable().begin());
  crypto_core_ed25519_scalar_reduce(out.data(), wide.Bytes().data());
}

// out = scalar * point for a point of the prime-order group. libsodium
// refuses a zero scalar and the neutral element as input or result; both
// stand for the neutral element here.
void multiply(std::span<std::uint8_t, 32> out, Bytes32 scalar, Bytes32 point) {
  if (sodium_is_zero(scalar.data(), scalar.size()) || std::ranges::equal(point, kIdentity)) {
    std::ranges::copy(kIdentity, out.begin());
    return;
  }
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) != 0)
    InternalFault("spake2: scalar multiplication of a group element failed");
}

}  // namespace

const std::array<std::uint8_t, 32>& Spake2ElementS() {
  static const Element kElementS = {0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22,
                                    0xef, 0x43, 0x1c, 0xd8, 0xf5, 0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d,
                                    0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};
  return kElementS;
}

std::unique_ptr<Spake2> Spake2::Start(std::string_view password, std::string_view identity) {
  crypto::SecretBytes<64> r;
  crypto::RandomBytes(r.Writable());
  return StartWithSecretBytes(password, identity, r.Bytes());
}

std::unique_ptr<Spake2> Spake2::StartWithSecretBytes(std::string_view password, std::string_view identity,
                                                     std::span<const std::uint8_t, 64> secretBytes) {
  std::unique_ptr<Spake2> s(new Spake2());
  s->init(password, identity, secretBytes);
  return s;
}

void Spake2::init(std::string_view password, std::string_view identity, std::span<const std::uint8_t, 64> secretBytes) {
  crypto::EnsureSodium();
  crypto::Sha256Into(passwordDigest_.Writable(), AsBytes(password));
  identityDigest_ = crypto::Sha256Of(identity);

  crypto::SecretBytes<48> pwBytes;
  crypto::HkdfSha256Into(pwBytes.Writable(), AsBytes(password), {}, AsBytes("SPAKE2 pw"));
  reduceBigEndian(pw_.Writable(), pwBytes.Bytes());
  reduceBigEndian(secret_.Writable(), secretBytes);

  // X = x*B + p*S
  Secret32 xB, pS;
  if (crypto_scalarmult_ed25519_base_noclamp(xB.Writable().data(), secret_.Bytes().data()) != 0)
    InternalFault("spake2: zero secret scalar");
  multiply(pS.Writable(), pw_.Bytes(), Spake2ElementS());
  if (crypto_core_ed25519_add(element_.data(), xB.Bytes().data(), pS.Bytes().data()) != 0)
    InternalFault("spake2: point addition");

  message_[0] = kSymmetricSide;
  std::copy(element_.begin(), element_.end(), message_.begin() + 1);
}

// The secret members wipe themselves.
Spake2::~Spake2() = default;

Result<crypto::Key> Spake2::Finish(std::span<const std::uint8_t> peerMessage) const {
  if (peerMessage.empty()) return Fail("SPAKE2 message is empty");
  if (peerMessage.size() != kMessageBytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "SPAKE2 message has %zu bytes, want 33", peerMessage.size());
    return Fail(buf);
  }
  Element peer{};
  std::copy(peerMessage.begin() + 1, peerMessage.end(), peer.begin());

  // Strict decoding leaves one encoding of the neutral element; every
  // other encoding that libsodium does not accept as a point of the
  // prime-order group (off the curve, non-canonical, small or mixed order)
  // is refused as such.
  if (peer == kIdentity) return Fail("Element is zero");
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return Fail("Element is not in right group");
  if (peer == element_) return Fail("Reflection attack  detected. Aborting");
  if (peerMessage[0] == 'A' || peerMessage[0] == 'B') {
    std::string text = "I'm in symmetric mode but got side ";
    text += static_cast<char>(peerMessage[0]);
    return Fail(std::move(text));
  }

  // K = x * (Y - p*S)
  Secret32 pS, unblinded, k;
  multiply(pS.Writable(), pw_.Bytes(), Spake2ElementS());
  if (crypto_core_ed25519_sub(unblinded.Writable().data(), peer.data(), pS.Bytes().data()) != 0)
    InternalFault("spake2: point subtraction");
  multiply(k.Writable(), secret_.Bytes(), unblinded.Bytes());

  // Transcript: both digests, the two elements in byte order, then K; every
  // part has its full fixed length. Its digest is the shared key, written
  // straight into the Key.
  crypto::SecretBytes<160> transcript;
  const Element& first = std::min(element_, peer);
  const Element& second = std::max(element_, peer);
  auto at = transcript.Writable().begin();
  at = std::ranges::copy(passwordDigest_.Bytes(), at).out;
  at = std::ranges::copy(identityDigest_, at).out;
  at = std::ranges::copy(first, at).out;
  at = std::ranges::copy(second, at).out;
  std::ranges::copy(k.Bytes(), at);
  crypto::Key key;
  crypto::Sha256Into(key.Writable(), transcript.Bytes());
  return key;
}

}  // namespace wormhole::session
