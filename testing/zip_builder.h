// Zip archives made to order for tests of the zip reader: every field of
// every record can be set, so that a test shows one fault at a time. The
// defaults give the folder stream's own layout (zip_stream.h): stored
// entries; a file's local header with bit 3, zeros, and the entry size
// field; its data descriptor; central headers made by Unix.
#ifndef ZW_TESTING_ZIP_BUILDER_H_
#define ZW_TESTING_ZIP_BUILDER_H_

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/encoding/byte_order.h"
#include "wormhole/directory/zip_format.h"

namespace testsupport {

struct ZipSpecEntry {
  std::string name;  // a folder's ends with "/"
  std::string data;  // the bytes after the local header
  // Bytes written before the local header.
  std::string before;
  // A central header alone when false (its offset: 0, or as set).
  bool inLocal = true;

  wormhole::directory::LocalHeader local;
  // ZIP64 sizes in the local header (markers and a field of zeros) and in
  // the data descriptor.
  bool zip64Local = false;
  // The entry size field's value (a file's size by default), or none.
  std::optional<std::uint64_t> sizeField;
  // More extra fields, after those above.
  std::string localExtra;

  bool descriptor = true;  // a file's; never a folder's
  wormhole::directory::Descriptor descriptorValues;

  bool inCentral = true;
  wormhole::directory::CentralHeader central;
  std::string centralName;  // the name again by default
  // Sizes and offset in the central header's ZIP64 field.
  bool zip64Central = false;
  std::string centralComment;
};

struct ZipSpec {
  std::vector<ZipSpecEntry> entries = {};
  bool zip64End = false;
  std::string endComment = {};
  // Bytes after the end record.
  std::string after = {};
};

// An entry as the folder stream writes it; the caller may change it.
inline ZipSpecEntry ZipFile(std::string name, std::string data) {
  namespace d = wormhole::directory;
  ZipSpecEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.local.versionNeeded = 20;
  e.local.flags = d::kFlagUtf8 | d::kFlagDescriptor;
  e.sizeField = e.data.size();
  const auto crc =
      static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const unsigned char*>(e.data.data()), e.data.size()));
  e.descriptorValues = {crc, e.data.size(), e.data.size()};
  e.central.madeBy = (d::kSystemUnix << 8) | 45;
  e.central.versionNeeded = 20;
  e.central.flags = e.local.flags;
  e.central.crc = crc;
  e.central.externalAttributes = std::uint32_t{0100644} << 16;
  return e;
}
inline ZipSpecEntry ZipFolder(std::string name) {
  namespace d = wormhole::directory;
  ZipSpecEntry e = ZipFile(std::move(name), "");
  e.local.flags = d::kFlagUtf8;
  e.central.flags = d::kFlagUtf8;
  e.sizeField.reset();
  e.descriptor = false;
  e.central.externalAttributes = (std::uint32_t{040755} << 16) | 0x10;
  return e;
}

// The archive. Sizes, offsets, counts and lengths in the central headers
// and end records follow from what is written, except where an entry's
// `central` sets compressedSize, size or localOffset to other than 0 (then
// they are written as set).
inline std::string BuildZip(const ZipSpec& spec) {
  namespace d = wormhole::directory;
  using encoding::PutLE64;
  std::string out;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : spec.entries) {
    if (!e.inLocal) {
      offsets.push_back(0);
      continue;
    }
    out += e.before;
    offsets.push_back(out.size());
    std::string extra;
    if (e.zip64Local) {
      d::AppendExtraHeader(extra, d::kZip64Id, d::kZip64LocalDataSize);
      PutLE64(extra, 0);
      PutLE64(extra, 0);
    }
    if (e.sizeField) {
      d::AppendExtraHeader(extra, d::kEntrySizeId, d::kEntrySizeDataSize);
      PutLE64(extra, *e.sizeField);
    }
    extra += e.localExtra;
    auto h = e.local;
    if (e.zip64Local) {
      h.compressedSize = d::kMarker32;
      h.size = d::kMarker32;
    }
    h.nameLength = static_cast<std::uint16_t>(e.name.size());
    h.extraLength = static_cast<std::uint16_t>(extra.size());
    d::AppendLocalHeader(out, h);
    out += e.name + extra + e.data;
    if (e.descriptor) d::AppendDescriptor(out, e.descriptorValues, e.zip64Local);
  }
  const std::uint64_t centralStart = out.size();
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < spec.entries.size(); ++i) {
    const auto& e = spec.entries[i];
    if (!e.inCentral) continue;
    ++count;
    auto h = e.central;
    const std::string name = e.centralName.empty() ? e.name : e.centralName;
    const std::uint64_t size = h.size != 0 ? h.size : e.data.size();
    const std::uint64_t compressed = h.compressedSize != 0 ? h.compressedSize : e.data.size();
    const std::uint64_t offset = h.localOffset != 0 ? h.localOffset : offsets[i];
    std::string extra;
    if (e.zip64Central) {
      d::AppendExtraHeader(extra, d::kZip64Id, 24);
      PutLE64(extra, size);
      PutLE64(extra, compressed);
      PutLE64(extra, offset);
    }
    h.size = e.zip64Central ? d::kMarker32 : static_cast<std::uint32_t>(size);
    h.compressedSize = e.zip64Central ? d::kMarker32 : static_cast<std::uint32_t>(compressed);
    h.localOffset = e.zip64Central ? d::kMarker32 : static_cast<std::uint32_t>(offset);
    h.nameLength = static_cast<std::uint16_t>(name.size());
    h.extraLength = static_cast<std::uint16_t>(extra.size());
    h.commentLength = static_cast<std::uint16_t>(e.centralComment.size());
    d::AppendCentralHeader(out, h);
    out += name + extra + e.centralComment;
  }
  const std::uint64_t centralSize = out.size() - centralStart;
  d::EndRecord end;
  end.entriesOnDisk = static_cast<std::uint16_t>(count);
  end.entries = end.entriesOnDisk;
  end.centralSize = static_cast<std::uint32_t>(centralSize);
  end.centralOffset = static_cast<std::uint32_t>(centralStart);
  if (spec.zip64End) {
    const std::uint64_t at = out.size();
    d::Zip64End z;
    z.madeBy = (d::kSystemUnix << 8) | 45;
    z.versionNeeded = 45;
    z.entriesOnDisk = count;
    z.entries = count;
    z.centralSize = centralSize;
    z.centralOffset = centralStart;
    d::AppendZip64End(out, z);
    d::AppendZip64Locator(out, {0, at, 1});
    end.entriesOnDisk = end.entries = 0xFFFF;
    end.centralSize = end.centralOffset = 0xFFFFFFFF;
  }
  end.commentLength = static_cast<std::uint16_t>(spec.endComment.size());
  d::AppendEndRecord(out, end);
  return out + spec.endComment + spec.after;
}

}  // namespace testsupport

#endif  // ZW_TESTING_ZIP_BUILDER_H_
