/*
 * Writes and reads the fixed-size records of a zip archive, field by field in little-endian order.
 * A record's Append function puts its signature first, and the matching Read function takes the
 * same fields in the same order, so the two must change together. Names, extra data and comments
 * appear here only as lengths; their bytes are the caller's to write or read. The Read functions
 * check length and signature through opened and leave the meaning of the values to the caller.
 */
#include "wormhole/directory/zip_format.h"

#include "internal/encoding/byte_order.h"

namespace wormhole::directory {

using encoding::LittleEndianReader;
using encoding::PutLE16;
using encoding::PutLE32;
using encoding::PutLE64;

// Adds 30 bytes: 4 of signature, five 2-byte fields, three 4-byte fields and two 2-byte lengths.
// The name and then the extra fields must follow directly, as those lengths are all a reader has
// to find where they end.
void AppendLocalHeader(std::string& out, const LocalHeader& h) {
  PutLE32(out, kLocalHeaderSignature);
  PutLE16(out, h.versionNeeded);
  PutLE16(out, h.flags);
  PutLE16(out, h.method);
  PutLE16(out, h.modTime);
  PutLE16(out, h.modDate);
  PutLE32(out, h.crc);
  PutLE32(out, h.compressedSize);
  PutLE32(out, h.size);
  PutLE16(out, h.nameLength);
  PutLE16(out, h.extraLength);
}

// Adds 46 bytes; the name, the extra fields and the comment follow in that order. localOffset
// leads back to the entry's local header.
void AppendCentralHeader(std::string& out, const CentralHeader& h) {
  PutLE32(out, kCentralHeaderSignature);
  PutLE16(out, h.madeBy);
  PutLE16(out, h.versionNeeded);
  PutLE16(out, h.flags);
  PutLE16(out, h.method);
  PutLE16(out, h.modTime);
  PutLE16(out, h.modDate);
  PutLE32(out, h.crc);
  PutLE32(out, h.compressedSize);
  PutLE32(out, h.size);
  PutLE16(out, h.nameLength);
  PutLE16(out, h.extraLength);
  PutLE16(out, h.commentLength);
  PutLE16(out, h.diskStart);
  PutLE16(out, h.internalAttributes);
  PutLE32(out, h.externalAttributes);
  PutLE32(out, h.localOffset);
}

// Adds 24 bytes with zip64, otherwise 16. Nothing in the record says which form it has, so writer
// and reader must settle on zip64 beforehand.
void AppendDescriptor(std::string& out, const Descriptor& d, bool zip64) {
  PutLE32(out, kDescriptorSignature);
  PutLE32(out, d.crc);
  if (zip64) {
    PutLE64(out, d.compressedSize);
    PutLE64(out, d.size);
  } else {
    // Four bytes hold at most 4294967295, so a larger size needs the zip64 form.
    PutLE32(out, d.compressedSize);
    PutLE32(out, d.size);
  }
}

// Adds 56 bytes. By the zip format recordSize leaves out the signature and itself, which makes 56
// - 12 = 44 for this record.
void AppendZip64End(std::string& out, const Zip64End& r) {
  PutLE32(out, kZip64EndSignature);
  PutLE64(out, r.recordSize);
  PutLE16(out, r.madeBy);
  PutLE16(out, r.versionNeeded);
  PutLE32(out, r.disk);
  PutLE32(out, r.centralDisk);
  PutLE64(out, r.entriesOnDisk);
  PutLE64(out, r.entries);
  PutLE64(out, r.centralSize);
  PutLE64(out, r.centralOffset);
}

void AppendZip64Locator(std::string& out, const Zip64Locator& r) {
  PutLE32(out, kZip64LocatorSignature);
  PutLE32(out, r.endDisk);
  PutLE64(out, r.endOffset);
  PutLE32(out, r.disks);
}

// Adds 22 bytes. The entry counts have only 16 bits and the size and offset 32, so larger values
// need the zip64 end record.
void AppendEndRecord(std::string& out, const EndRecord& r) {
  PutLE32(out, kEndSignature);
  PutLE16(out, r.disk);
  PutLE16(out, r.centralDisk);
  PutLE16(out, r.entriesOnDisk);
  PutLE16(out, r.entries);
  PutLE32(out, r.centralSize);
  PutLE32(out, r.centralOffset);
  PutLE16(out, r.commentLength);
}

// dataSize counts the data alone, without these 4 header bytes, and must fit in 16 bits.
void AppendExtraHeader(std::string& out, std::uint16_t id, std::size_t dataSize) {
  PutLE16(out, id);
  PutLE16(out, dataSize);
}

namespace {

// A reader over exactly `size` bytes that start with `signature`.
std::optional<LittleEndianReader> opened(std::span<const std::uint8_t> b, std::size_t size, std::uint32_t signature) {
  // The length must match exactly, so the caller cuts the record out first. With that settled
  // here, the Read functions take their fields without checking for the end each time.
  if (b.size() != size) return std::nullopt;
  LittleEndianReader r(b);
  // Reading the signature also moves past it, so a Read function begins at the first field.
  if (r.U32() != signature) return std::nullopt;
  return r;
}

}  // namespace

std::optional<LocalHeader> ReadLocalHeader(std::span<const std::uint8_t> b) {
  auto r = opened(b, kLocalHeaderSize, kLocalHeaderSignature);
  if (!r) return std::nullopt;
  LocalHeader h;
  h.versionNeeded = r->U16();
  h.flags = r->U16();
  h.method = r->U16();
  h.modTime = r->U16();
  h.modDate = r->U16();
  h.crc = r->U32();
  h.compressedSize = r->U32();
  h.size = r->U32();
  h.nameLength = r->U16();
  h.extraLength = r->U16();
  return h;
}

std::optional<CentralHeader> ReadCentralHeader(std::span<const std::uint8_t> b) {
  auto r = opened(b, kCentralHeaderSize, kCentralHeaderSignature);
  if (!r) return std::nullopt;
  CentralHeader h;
  h.madeBy = r->U16();
  h.versionNeeded = r->U16();
  h.flags = r->U16();
  h.method = r->U16();
  h.modTime = r->U16();
  h.modDate = r->U16();
  h.crc = r->U32();
  h.compressedSize = r->U32();
  h.size = r->U32();
  h.nameLength = r->U16();
  h.extraLength = r->U16();
  h.commentLength = r->U16();
  h.diskStart = r->U16();
  h.internalAttributes = r->U16();
  h.externalAttributes = r->U32();
  h.localOffset = r->U32();
  return h;
}

// The two forms differ in length, so bytes cut for one form give nullopt when read as the other.
std::optional<Descriptor> ReadDescriptor(std::span<const std::uint8_t> b, bool zip64) {
  auto r = opened(b, zip64 ? kDescriptorZip64Size : kDescriptorSize, kDescriptorSignature);
  if (!r) return std::nullopt;
  Descriptor d;
  d.crc = r->U32();
  d.compressedSize = zip64 ? r->U64() : r->U32();
  d.size = zip64 ? r->U64() : r->U32();
  return d;
}

std::optional<Zip64End> ReadZip64End(std::span<const std::uint8_t> b) {
  auto r = opened(b, kZip64EndSize, kZip64EndSignature);
  if (!r) return std::nullopt;
  Zip64End e;
  e.recordSize = r->U64();
  e.madeBy = r->U16();
  e.versionNeeded = r->U16();
  e.disk = r->U32();
  e.centralDisk = r->U32();
  e.entriesOnDisk = r->U64();
  e.entries = r->U64();
  e.centralSize = r->U64();
  e.centralOffset = r->U64();
  return e;
}

std::optional<Zip64Locator> ReadZip64Locator(std::span<const std::uint8_t> b) {
  auto r = opened(b, kZip64LocatorSize, kZip64LocatorSignature);
  if (!r) return std::nullopt;
  Zip64Locator l;
  l.endDisk = r->U32();
  l.endOffset = r->U64();
  l.disks = r->U32();
  return l;
}

// b must stop before the archive comment, whose length is returned but whose bytes would make b
// too long.
std::optional<EndRecord> ReadEndRecord(std::span<const std::uint8_t> b) {
  auto r = opened(b, kEndSize, kEndSignature);
  if (!r) return std::nullopt;
  EndRecord e;
  e.disk = r->U16();
  e.centralDisk = r->U16();
  e.entriesOnDisk = r->U16();
  e.entries = r->U16();
  e.centralSize = r->U32();
  e.centralOffset = r->U32();
  e.commentLength = r->U16();
  return e;
}

// Walks fields of id, length and data: the bytes 01 00 02 00 AA BB give one field with id 1 and 2
// bytes of data. Empty input gives an empty list, not nullopt.
std::optional<std::vector<ExtraField>> SplitExtraFields(std::span<const std::uint8_t> extra) {
  std::vector<ExtraField> out;
  LittleEndianReader r(extra);
  while (r.Left() > 0) {
    ExtraField f;
    f.id = r.U16();
    const std::size_t size = r.U16();
    f.data = r.Bytes(size);
    // One check covers all three reads. If the area ends inside a field, the whole of it is
    // refused, along with the fields already split off.
    if (!r.Ok()) return std::nullopt;
    out.push_back(f);
  }
  return out;
}

}  // namespace wormhole::directory
