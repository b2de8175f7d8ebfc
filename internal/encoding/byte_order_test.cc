/*
 * Checks the byte layout the writers produce and how the reader behaves at and past the end of its
 * input.
 */
#include "internal/encoding/byte_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace encoding {
namespace {

TEST(ByteOrder, WritesLowestByteFirst) {
  std::string s;
  PutLE16(s, 0x0102);
  PutLE32(s, 0x03040506);
  PutLE64(s, 0x0708090A0B0C0D0E);
  // 2 + 4 + 8 bytes, each integer reversed on its own.
  EXPECT_EQ(s, std::string("\x02\x01\x06\x05\x04\x03\x0E\x0D\x0C\x0B\x0A\x09\x08\x07", 14));
  std::vector<std::uint8_t> v;
  PutLE32(v, 0xFFFFFFFF);
  EXPECT_EQ(v, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(ByteOrder, ReadsBackAndStopsAtTheEnd) {
  std::vector<std::uint8_t> b;
  PutLE16(b, 0xBEEF);
  // The highest and lowest bits are set, so losing either end changes the value read back.
  PutLE64(b, 0x8000000000000001);
  PutLE32(b, 7);
  LittleEndianReader r(b);
  EXPECT_EQ(r.U16(), 0xBEEF);
  EXPECT_EQ(r.U64(), 0x8000000000000001u);
  EXPECT_EQ(r.Left(), 4u);
  // One byte short: nothing taken, zeros, and failed for good.
  EXPECT_EQ(r.U64(), 0u);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.U16(), 0u);
  EXPECT_TRUE(r.Bytes(1).empty());
  // Four bytes are still unread, but a failed reader reports none.
  EXPECT_EQ(r.Left(), 0u);

  LittleEndianReader exact(std::span<const std::uint8_t>(b).first(2));
  EXPECT_EQ(exact.Bytes(2).size(), 2u);
  EXPECT_TRUE(exact.Ok());
  // Zero bytes at the very end are within bounds, so this does not fail the reader.
  EXPECT_TRUE(exact.Bytes(0).empty());
  EXPECT_TRUE(exact.Ok());
}

}  // namespace
}  // namespace encoding
