#include "landing/names.h"

#include "internal/crypto/identifiers.h"

namespace landing {

namespace {

// Room for the temporary name's additions within the usual 255-byte limit
// on one path element.
constexpr std::size_t kMaxNameInTemp = 200;
constexpr std::size_t kMaxElement = 255;
// 8 random bytes, as hexadecimal characters.
constexpr std::size_t kRandomChars = 16;

// The first n bytes of s, n moved back to the start of a UTF-8 character.
std::string_view cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// name with " (n)" before name[split], the part before cut to fit the
// 255-byte limit on one path element.
std::string numberedAt(std::string_view name, std::size_t split, int n) {
  std::string_view stem = name.substr(0, split);
  const std::string_view ext = name.substr(split);
  const std::string counter = " (" + std::to_string(n) + ")";
  if (stem.size() + counter.size() + ext.size() > kMaxElement && counter.size() + ext.size() < kMaxElement) {
    stem = cut(stem, kMaxElement - counter.size() - ext.size());
  }
  std::string out(stem);
  out += counter;
  out += ext;
  return out;
}

}  // namespace

std::string PartialName(std::string_view name) {
  std::string out = ".";
  out += cut(name, kMaxNameInTemp);
  out += kPartialMark;
  out += crypto::RandHex(kRandomChars / 2);
  return out;
}

bool IsPartialName(std::string_view name) {
  if (name.size() < 1 + kPartialMark.size() + kRandomChars || name[0] != '.') return false;
  if (name.starts_with(kResumePrefix)) return false;
  const std::string_view tail = name.substr(name.size() - kRandomChars);
  for (const char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kRandomChars - kPartialMark.size(), kPartialMark.size()) == kPartialMark;
}

std::string KeepBothName(std::string_view name, int n) {
  const std::size_t dot = name.rfind('.');
  return numberedAt(name, dot == std::string_view::npos || dot == 0 ? name.size() : dot, n);
}

std::string NumberedFolderName(std::string_view name, int n) { return numberedAt(name, name.size(), n); }

}  // namespace landing
