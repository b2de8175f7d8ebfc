/*
 * Runs OpenSSL's SHA-256 on a context kept as raw bytes: each operation loads it into a real
 * SHA256_CTX, works on that, and stores it back if it must persist. State translates the context
 * into the portable Sha256State and the second constructor translates it back, while Encode and
 * Decode turn that state into a fixed 104-byte record.
 */
#include "internal/crypto/resumable_sha256.h"

#include <cstring>

#include <openssl/sha.h>

#include "internal/errors/error.h"

// The low-level SHA-256 calls are marked deprecated in OpenSSL 3 in favour
// of EVP, which has no way to hand out its state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace crypto {
namespace {

// load and store copy sizeof(SHA256_CTX) bytes, so a larger struct must stop the build rather than
// overrun the array.
static_assert(sizeof(SHA256_CTX) <= 112);

// Copied rather than cast, since a byte array guarantees neither the alignment nor the type of
// SHA256_CTX.
SHA256_CTX load(const std::array<std::uint8_t, 112>& raw) {
  SHA256_CTX c;
  std::memcpy(&c, raw.data(), sizeof c);
  return c;
}
void store(std::array<std::uint8_t, 112>& raw, const SHA256_CTX& c) { std::memcpy(raw.data(), &c, sizeof c); }

// Writes the low n bytes of v, highest first: v = 0x0102 with n = 4 gives 00 00 01 02.
void putBig(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBig(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::array<std::uint8_t, Sha256State::kEncodedBytes> Sha256State::Encode() const {
  std::array<std::uint8_t, kEncodedBytes> out{};
  putBig(out.data(), bytes, 8);
  for (std::size_t i = 0; i < words.size(); ++i) putBig(out.data() + 8 + 4 * i, words[i], 4);
  // The tail starts at 40, after the 8-byte count and eight 4-byte words.
  std::memcpy(out.data() + 40, tail.data(), tail.size());
  return out;
}

std::optional<Sha256State> Sha256State::Decode(std::span<const std::uint8_t, kEncodedBytes> in) {
  Sha256State s;
  s.bytes = getBig(in.data(), 8);
  for (std::size_t i = 0; i < s.words.size(); ++i)
    s.words[i] = static_cast<std::uint32_t>(getBig(in.data() + 8 + 4 * i, 4));
  std::memcpy(s.tail.data(), in.data() + 40, s.tail.size());
  for (std::size_t i = s.bytes % 64; i < s.tail.size(); ++i) {
    if (s.tail[i] != 0) return std::nullopt;
  }
  return s;
}

ResumableSha256::ResumableSha256() {
  SHA256_CTX c;
  if (SHA256_Init(&c) != 1) InternalFault("sha256 init failed");
  store(ctx_, c);
}

// The delegated constructor runs SHA256_Init first, which sets what Sha256State does not carry,
// such as the digest length.
ResumableSha256::ResumableSha256(const Sha256State& state) : ResumableSha256() {
  SHA256_CTX c = load(ctx_);
  for (std::size_t i = 0; i < 8; ++i) c.h[i] = state.words[i];
  // The bit count, low and high 32-bit halves, as OpenSSL keeps it.
  const std::uint64_t bits = state.bytes << 3;
  c.Nl = static_cast<SHA_LONG>(bits & 0xffffffffU);
  // The high half is bits >> 32, taken directly from the byte count. For 2^33 + 3 bytes, Nh is 16
  // and Nl is 24.
  c.Nh = static_cast<SHA_LONG>(state.bytes >> 29);
  c.num = static_cast<unsigned int>(state.bytes % 64);
  // The unfinished block is kept as bytes.
  std::memcpy(c.data, state.tail.data(), c.num);
  store(ctx_, c);
}

void ResumableSha256::Update(std::span<const std::uint8_t> data) {
  SHA256_CTX c = load(ctx_);
  if (SHA256_Update(&c, data.data(), data.size()) != 1) InternalFault("sha256 update failed");
  store(ctx_, c);
}

Sha256State ResumableSha256::State() const {
  const SHA256_CTX c = load(ctx_);
  Sha256State s;
  s.bytes = ((static_cast<std::uint64_t>(c.Nh) << 32) | c.Nl) >> 3;
  for (std::size_t i = 0; i < 8; ++i) s.words[i] = c.h[i];
  // Copies only the unfinished block; the rest of tail stays zero, which Decode and operator==
  // rely on.
  std::memcpy(s.tail.data(), c.data, c.num);
  return s;
}

Digest ResumableSha256::Sum() const {
  // SHA256_Final pads and changes the context it is given, so it works on a copy that is never
  // stored.
  SHA256_CTX copy = load(ctx_);
  Digest d{};
  if (SHA256_Final(d.data(), &copy) != 1) InternalFault("sha256 final failed");
  return d;
}

}  // namespace crypto

#pragma GCC diagnostic pop
