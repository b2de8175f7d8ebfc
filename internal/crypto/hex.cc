/*
 * Converts bytes to hexadecimal text and back. HexDecode validates both characters of a pair
 * through digitValue before combining them, and returns at the first bad one, so a caller gets
 * either the complete bytes or an error.
 */
#include "internal/crypto/hex.h"

#include <cstdio>

namespace crypto {

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
// Returns 0 to 15, or -1 for a character that is no hexadecimal digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 2);
  // Invalid characters are reported before an odd length, scanning in pairs.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    for (std::size_t j = i; j < i + 2; ++j) {
      if (digitValue(text[j]) < 0) {
        char buf[64];
        // The cast keeps a char above 0x7f from being sign-extended: 0xff prints as U+00FF, not
        // U+FFFFFFFF.
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned char>(text[j]),
                      text[j]);
        return Fail(buf);
      }
    }
    out[i / 2] = static_cast<std::uint8_t>(digitValue(text[i]) << 4 | digitValue(text[i + 1]));
  }
  // The pair loop leaves the last character of an odd-length text unread: "abz" reports the
  // invalid 'z', "abc" the odd length.
  if (text.size() % 2 != 0) {
    if (digitValue(text.back()) < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned char>(text.back()),
                    text.back());
      return Fail(buf);
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace crypto
