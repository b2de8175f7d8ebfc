/*
 * Builds and checks the two JSON records with which a sender and a receiver settle the offset a
 * file's bytes go on from. ProveResume writes a keyed proof over its first bytes, then reads the
 * verdict; JudgeResume reads first, recomputes the proof from its kept digest state, and writes
 * the verdict, so the two must run on opposite ends of one connection. A malformed record is an
 * error, while a well-formed proof that does not match only sends the transfer back to 0.
 */
#include "wormhole/resume.h"

#include <sodium.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/crypto/hex.h"
#include "internal/crypto/hkdf.h"
#include "internal/json/object_reader.h"
#include "wormhole/transit/transport_cryptor.h"

namespace wormhole {
namespace {

// The offset member of a record: a JSON integer from 0 to 2^63-1.
[[nodiscard]] std::optional<std::int64_t> offsetOf(const nlohmann::json& j) {
  auto it = j.find("offset");
  if (it == j.end()) return std::nullopt;
  // The JSON library's parser holds a non-negative integer as unsigned, so 9223372036854775808
  // gets here and is refused instead of wrapping to a negative offset.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // A parsed -1 is held as signed and falls through to nullopt, as do 1.0, a float, and "5", a
  // string.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string_view textOf(std::span<const std::uint8_t> record) {
  return {reinterpret_cast<const char*>(record.data()), record.size()};
}

}  // namespace

ResumeProofBytes ResumeProof(std::span<const std::uint8_t, 32> transitKey, std::int64_t offset,
                             const crypto::Digest& firstBytes) {
  std::array<std::uint8_t, kResumeProofLabel.size() + 8 + 32> info{};
  std::copy(kResumeProofLabel.begin(), kResumeProofLabel.end(), info.begin());
  auto n = static_cast<std::uint64_t>(offset);
  // Fills from the last byte back: 3000 is 0x0BB8, giving six zero bytes, then 0B and B8.
  for (int i = 7; i >= 0; --i, n >>= 8)
    info[kResumeProofLabel.size() + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  std::copy(firstBytes.begin(), firstBytes.end(), info.begin() + kResumeProofLabel.size() + 8);
  ResumeProofBytes out{};
  crypto::HkdfSha256Into(out, transitKey, {}, info);
  return out;
}

std::string ProofRecord(std::int64_t offset, const ResumeProofBytes& proof) {
  nlohmann::ordered_json j;
  j["offset"] = offset;
  j["proof"] = crypto::HexEncode(proof);
  return j.dump();
}

std::string VerdictRecord(std::int64_t offset) {
  nlohmann::ordered_json j;
  j["offset"] = offset;
  return j.dump();
}

Result<ProvedOffset> ReadProofRecord(std::span<const std::uint8_t> record) {
  const auto bad = [] { return Fail("invalid resume proof from sender"); };
  auto j = jsonread::ParseObject(textOf(record), jsonread::NullReads::asProblem);
  if (!j) return bad();
  auto offset = offsetOf(*j);
  auto proof = j->find("proof");
  if (!offset || proof == j->end() || !proof->is_string()) return bad();
  const auto& hex = proof->get_ref<const std::string&>();
  auto bytes = crypto::HexDecode(hex);
  // The length has to be checked before the copy below, which writes every decoded byte into a
  // 32-byte array.
  if (!bytes || bytes->size() != 32) return bad();
  ProvedOffset out{.offset = *offset};
  std::copy(bytes->begin(), bytes->end(), out.proof.begin());
  return out;
}

Result<std::int64_t> ReadVerdictRecord(std::span<const std::uint8_t> record, std::int64_t asked) {
  auto j = jsonread::ParseObject(textOf(record), jsonread::NullReads::asProblem);
  std::optional<std::int64_t> offset;
  if (j) offset = offsetOf(*j);
  // With 3000 asked, only 3000 and 0 pass: the proof covered the whole prefix, so no offset in
  // between was agreed.
  if (!offset || (*offset != asked && *offset != 0)) return Fail("invalid resume verdict from receiver");
  return *offset;
}

async::Task<Result<std::int64_t>> JudgeResume(transit::transportCryptor& conn,
                                              std::span<const std::uint8_t, 32> transitKey,
                                              const crypto::Sha256State& kept) {
  const auto asked = static_cast<std::int64_t>(kept.bytes);
  auto record = co_await conn.readRecord();
  if (!record) co_return Fail(record.error());
  auto theirs = ReadProofRecord(*record);
  if (!theirs) co_return Fail(theirs.error());
  // No verdict is written on the error paths up to here, so a sender waiting in ProveResume is
  // released only when the caller ends the connection.
  if (theirs->offset != asked) co_return Fail("invalid resume proof from sender");
  // The digest of the kept bytes, from the state recorded after them: they
  // are not read again.
  const ResumeProofBytes ours = ResumeProof(transitKey, asked, crypto::ResumableSha256(kept).Sum());
  // Compares in constant time, so the timing does not tell how many leading bytes matched.
  const bool same = sodium_memcmp(ours.data(), theirs->proof.data(), ours.size()) == 0;
  const std::int64_t from = same ? asked : 0;
  const std::string verdict = VerdictRecord(from);
  if (auto w = co_await conn.writeRecord(crypto::AsBytes(verdict)); !w) co_return Fail(w.error());
  // Reached only once the verdict is written, so the receiver never goes on from an offset it
  // failed to send.
  co_return from;
}

async::Task<Result<std::int64_t>> ProveResume(transit::transportCryptor& conn,
                                              std::span<const std::uint8_t, 32> transitKey, std::int64_t offset,
                                              const crypto::Digest& firstBytes) {
  const std::string proof = ProofRecord(offset, ResumeProof(transitKey, offset, firstBytes));
  if (auto w = co_await conn.writeRecord(crypto::AsBytes(proof)); !w) co_return Fail(w.error());
  auto record = co_await conn.readRecord();
  if (!record) co_return Fail(record.error());
  co_return ReadVerdictRecord(*record, offset);
}

}  // namespace wormhole
