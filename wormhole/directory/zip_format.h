// The records of a zip archive as the folder stream writes and reads them:
// signatures, flags, extra fields, and each record's fixed fields in their
// order, all little-endian. The writer (zip_stream), the reader
// (zip_reader) and the tests build and read records through these.
//
// An archive is: for each entry a local header (its fixed fields, the name,
// the extra fields), the entry's bytes, and for a file a data descriptor;
// then the central directory (one central header per entry, with name,
// extra fields and comment); where needed the ZIP64 end record and its
// locator; the end record (with its comment).
//
// The folder stream's own extra field, kEntrySizeId, sits in the local
// header of every file entry: 8 bytes holding the entry's size, the stored
// bytes between that header and its data descriptor. Readers that do not
// know it skip it; a reader of the stream learns from it where the entry
// ends before its bytes arrive.
#ifndef ZW_WORMHOLE_DIRECTORY_ZIP_FORMAT_H_
#define ZW_WORMHOLE_DIRECTORY_ZIP_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wormhole::directory {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;

// The fixed part of each record, signature included.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kDescriptorSize = 16;
inline constexpr std::size_t kDescriptorZip64Size = 24;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kEndSize = 22;

// General purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 1 << 0;
// CRC and sizes follow the data, in a data descriptor.
inline constexpr std::uint16_t kFlagDescriptor = 1 << 3;
inline constexpr std::uint16_t kFlagStrongEncryption = 1 << 6;
// The name (and comment) are UTF-8.
inline constexpr std::uint16_t kFlagUtf8 = 1 << 11;
// The local headers' values are masked (central directory encryption).
inline constexpr std::uint16_t kFlagMaskedHeaders = 1 << 13;

inline constexpr std::uint16_t kMethodStored = 0;

// "Version made by": the high byte names the system whose attributes the
// external attributes are.
inline constexpr std::uint8_t kSystemDos = 0;
inline constexpr std::uint8_t kSystemUnix = 3;
inline constexpr std::uint8_t kSystemNtfs = 10;
inline constexpr std::uint8_t kSystemVfat = 14;
inline constexpr std::uint8_t kSystemMac = 19;

// Extra fields: a 16-bit ID, a 16-bit size, the data.
inline constexpr std::size_t kExtraHeaderSize = 4;
// ZIP64: 64-bit values for the fields that hold their marker. In a local
// header both sizes (uncompressed first); in a central header, in this
// order, each only where the header holds the marker: the uncompressed
// size, the compressed size, the local header's offset, the disk.
inline constexpr std::uint16_t kZip64Id = 0x0001;
inline constexpr std::size_t kZip64LocalDataSize = 16;
// The folder stream's entry size (see above).
inline constexpr std::uint16_t kEntrySizeId = 0x777A;
inline constexpr std::size_t kEntrySizeDataSize = 8;

// A field whose value does not fit holds the marker, the value is in ZIP64
// fields.
inline constexpr std::uint64_t kMarker16 = 0xFFFF;
inline constexpr std::uint64_t kMarker32 = 0xFFFFFFFF;

struct LocalHeader {
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t modTime = 0;
  std::uint16_t modDate = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint16_t nameLength = 0;
  std::uint16_t extraLength = 0;
};

struct CentralHeader {
  std::uint16_t madeBy = 0;
  std::uint16_t versionNeeded = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t modTime = 0;
  std::uint16_t modDate = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t size = 0;
  std::uint16_t nameLength = 0;
  std::uint16_t extraLength = 0;
  std::uint16_t commentLength = 0;
  std::uint16_t diskStart = 0;
  std::uint16_t internalAttributes = 0;
  std::uint32_t externalAttributes = 0;
  std::uint32_t localOffset = 0;
};

// A data descriptor: 32-bit sizes, or 64-bit ones (after a local header
// with a ZIP64 field).
struct Descriptor {
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
};

struct Zip64End {
  // The record's size after this field: 44 without extensible data.
  std::uint64_t recordSize = kZip64EndSize - 12;
  std::uint16_t madeBy = 0;
  std::uint16_t versionNeeded = 0;
  std::uint32_t disk = 0;
  std::uint32_t centralDisk = 0;
  std::uint64_t entriesOnDisk = 0;
  std::uint64_t entries = 0;
  std::uint64_t centralSize = 0;
  std::uint64_t centralOffset = 0;
};

struct Zip64Locator {
  std::uint32_t endDisk = 0;
  std::uint64_t endOffset = 0;
  std::uint32_t disks = 1;
};

struct EndRecord {
  std::uint16_t disk = 0;
  std::uint16_t centralDisk = 0;
  std::uint16_t entriesOnDisk = 0;
  std::uint16_t entries = 0;
  std::uint32_t centralSize = 0;
  std::uint32_t centralOffset = 0;
  std::uint16_t commentLength = 0;
};

// Each Append writes the record's fixed part, signature first, to out.
void AppendLocalHeader(std::string& out, const LocalHeader& h);
void AppendCentralHeader(std::string& out, const CentralHeader& h);
// 16 or 24 bytes, by zip64.
void AppendDescriptor(std::string& out, const Descriptor& d, bool zip64);
void AppendZip64End(std::string& out, const Zip64End& r);
void AppendZip64Locator(std::string& out, const Zip64Locator& r);
void AppendEndRecord(std::string& out, const EndRecord& r);
// An extra field's header; its data follows.
void AppendExtraHeader(std::string& out, std::uint16_t id, std::size_t dataSize);

// Each Read takes the record's fixed part (exactly its size, signature
// first) and gives its fields, or nothing when the signature is not the
// record's.
[[nodiscard]] std::optional<LocalHeader> ReadLocalHeader(std::span<const std::uint8_t> b);
[[nodiscard]] std::optional<CentralHeader> ReadCentralHeader(std::span<const std::uint8_t> b);
[[nodiscard]] std::optional<Descriptor> ReadDescriptor(std::span<const std::uint8_t> b, bool zip64);
[[nodiscard]] std::optional<Zip64End> ReadZip64End(std::span<const std::uint8_t> b);
[[nodiscard]] std::optional<Zip64Locator> ReadZip64Locator(std::span<const std::uint8_t> b);
[[nodiscard]] std::optional<EndRecord> ReadEndRecord(std::span<const std::uint8_t> b);

struct ExtraField {
  std::uint16_t id = 0;
  std::span<const std::uint8_t> data;
};
// The extra fields of a header, in order; nothing when they do not fill
// `extra` exactly (a field that runs past its end, or bytes left over).
[[nodiscard]] std::optional<std::vector<ExtraField>> SplitExtraFields(std::span<const std::uint8_t> extra);

}  // namespace wormhole::directory

#endif  // ZW_WORMHOLE_DIRECTORY_ZIP_FORMAT_H_
