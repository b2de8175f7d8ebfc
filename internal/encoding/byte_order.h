// Little-endian integers in byte strings: appended to a string or vector,
// and read from bytes with their bounds checked. Every record of fixed
// little-endian layout in the tree (the zip stream's headers among them)
// is read and written through these.
#ifndef ZW_INTERNAL_ENCODING_BYTE_ORDER_H_
#define ZW_INTERNAL_ENCODING_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace encoding {

// Appends v's low 16, 32 or 64 bits, lowest byte first, to out (a
// std::string or a vector of bytes).
template <class Out>
void PutLE16(Out& out, std::uint64_t v) {
  using Byte = typename Out::value_type;
  out.push_back(static_cast<Byte>(v & 0xFF));
  out.push_back(static_cast<Byte>((v >> 8) & 0xFF));
}
template <class Out>
void PutLE32(Out& out, std::uint64_t v) {
  PutLE16(out, v & 0xFFFF);
  PutLE16(out, (v >> 16) & 0xFFFF);
}
template <class Out>
void PutLE64(Out& out, std::uint64_t v) {
  PutLE32(out, v & 0xFFFFFFFF);
  PutLE32(out, v >> 32);
}

// Reads little-endian integers and byte runs from the front of a span.
// A read that would pass the end takes nothing, yields zeros (an empty
// span), and leaves the reader failed: Ok() is false from then on and every
// later read yields zeros too. So a record is read field by field and
// checked once at the end.
class LittleEndianReader {
 public:
  explicit LittleEndianReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint16_t U16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t U64() { return take(8); }
  // The next n bytes.
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    if (!ok_ || n > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

  [[nodiscard]] bool Ok() const { return ok_; }
  // Bytes not read yet (0 once failed).
  [[nodiscard]] std::size_t Left() const { return ok_ ? bytes_.size() - at_ : 0; }

 private:
  std::uint64_t take(std::size_t n) {
    const auto b = Bytes(n);
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i > 0; --i) v = (v << 8) | b[i - 1];
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace encoding

#endif  // ZW_INTERNAL_ENCODING_BYTE_ORDER_H_
