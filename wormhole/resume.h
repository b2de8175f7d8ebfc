// Going on with a transfer at an offset the receiver already holds: the
// sender's proof that its first bytes are the receiver's, and the
// receiver's verdict, the first record each side writes on the transit
// connection when the answer named an offset (docs/resume.md).
#ifndef ZW_WORMHOLE_RESUME_H_
#define ZW_WORMHOLE_RESUME_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/async/task.h"
#include "internal/crypto/resumable_sha256.h"
#include "internal/crypto/sha256.h"
#include "internal/errors/error.h"

namespace wormhole {

namespace transit {
class transportCryptor;
}

inline constexpr std::string_view kResumeProofLabel = "transit_resume_proof";

using ResumeProofBytes = std::array<std::uint8_t, 32>;

// HKDF-SHA256 of the transit key, no salt, info = the label, the offset as
// 8 big-endian bytes, and the SHA-256 of the first `offset` bytes.
[[nodiscard]] ResumeProofBytes ResumeProof(std::span<const std::uint8_t, 32> transitKey, std::int64_t offset,
                                           const crypto::Digest& firstBytes);

// {"offset":N,"proof":"<hex>"} and {"offset":M}.
[[nodiscard]] std::string ProofRecord(std::int64_t offset, const ResumeProofBytes& proof);
[[nodiscard]] std::string VerdictRecord(std::int64_t offset);

struct ProvedOffset {
  std::int64_t offset = 0;
  ResumeProofBytes proof{};
};
// "invalid resume proof from sender" unless the record is a proof record.
[[nodiscard]] Result<ProvedOffset> ReadProofRecord(std::span<const std::uint8_t> record);
// The verdict's offset; "invalid resume verdict from receiver" unless the
// record is a verdict of `asked` or 0.
[[nodiscard]] Result<std::int64_t> ReadVerdictRecord(std::span<const std::uint8_t> record, std::int64_t asked);

// The receiver's side, right after the connection is confirmed, having
// answered with the offset `kept.bytes`: reads the proof, compares it with
// its own from the kept digest state, and writes the verdict. Returns the
// offset the bytes now go on from: kept.bytes, or 0 when the proof did not
// hold. Errors: the connection's, "invalid resume proof from sender".
async::Task<Result<std::int64_t>> JudgeResume(transit::transportCryptor& conn,
                                              std::span<const std::uint8_t, 32> transitKey,
                                              const crypto::Sha256State& kept);

// The sender's side: writes the proof for its first `offset` bytes (whose
// SHA-256 is firstBytes) and reads the verdict: offset, or 0 for the whole
// file.
async::Task<Result<std::int64_t>> ProveResume(transit::transportCryptor& conn,
                                              std::span<const std::uint8_t, 32> transitKey, std::int64_t offset,
                                              const crypto::Digest& firstBytes);

}  // namespace wormhole

#endif  // ZW_WORMHOLE_RESUME_H_
