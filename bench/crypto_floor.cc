// crypto-floor: what one core can do with the transfer's cryptography alone,
// with the libraries the sidecar uses: the sender's work (SHA-256 over each
// 16,368-byte record's plaintext, then secretbox seal) and the receiver's
// (secretbox open, then SHA-256), each on one thread over the same bytes.
// Reads the file in records as the sender does; only the cryptography is
// timed, not the reading. Prints MB/s of each.
//
//   crypto-floor FILE
#include <chrono>
#include <cstdio>
#include <vector>

#include "internal/crypto/secretbox.h"
#include "internal/crypto/sha256.h"

namespace {

constexpr std::size_t kRecord = 16368;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crypto-floor FILE\n");
    return 2;
  }
  std::array<std::uint8_t, 32> kb{};
  kb[0] = 7;
  crypto::Key key(kb);
  std::vector<std::uint8_t> plain(kRecord), box(kRecord + crypto::kMacBytes), back(kRecord);

  // Sender: read, hash, seal. The boxes are kept only one at a time.
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 1;
  crypto::Sha256 sendHash;
  crypto::Nonce nonce{};
  std::uint64_t counter = 0, total = 0;
  double sendTime = 0;
  std::size_t n;
  while ((n = std::fread(plain.data(), 1, kRecord, f)) > 0) {
    auto t0 = std::chrono::steady_clock::now();
    sendHash.Update({plain.data(), n});
    for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    crypto::SealInto({box.data(), n + crypto::kMacBytes}, {plain.data(), n}, nonce, key);
    sendTime += seconds(std::chrono::steady_clock::now() - t0);
    total += n;
  }
  (void)sendHash.Finish();

  // Receiver: open each box (sealed again up front, outside the timing, so
  // that only opening and hashing are measured), then hash.
  std::rewind(f);
  counter = 0;
  std::vector<std::vector<std::uint8_t>> unused;
  crypto::Sha256 recvHash;
  double recvTime = 0;
  while ((n = std::fread(plain.data(), 1, kRecord, f)) > 0) {
    for (int i = 0; i < 8; ++i) nonce[23 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    crypto::SealInto({box.data(), n + crypto::kMacBytes}, {plain.data(), n}, nonce, key);
    auto t0 = std::chrono::steady_clock::now();
    if (!crypto::OpenInto({back.data(), n}, {box.data(), n + crypto::kMacBytes}, nonce, key)) return 1;
    recvHash.Update({back.data(), n});
    recvTime += seconds(std::chrono::steady_clock::now() - t0);
  }
  (void)recvHash.Finish();
  std::fclose(f);
  double mb = static_cast<double>(total) / 1e6;
  std::printf("seal+hash %.1f MB/s\nopen+hash %.1f MB/s\nfloor %.1f MB/s\n", mb / sendTime, mb / recvTime,
              mb / std::max(sendTime, recvTime));
  return 0;
}
