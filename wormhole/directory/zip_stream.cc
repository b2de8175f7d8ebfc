/*
 * Plans a stored zip archive completely in the constructor, then produces its bytes piece by piece
 * as Read is called. The constructor records in layout_ where each entry starts and which ZIP64
 * forms it takes; the header builders follow those same choices, so the bytes sent add up to the
 * size announced. Read walks the parts in order, copying header bytes from pending_, which
 * advance() refills at each change of part, and taking file bytes from readData. A file's CRC goes
 * from readData through layout_ to its descriptor and its central entry, so the file data must
 * come first.
 */
#include "wormhole/directory/zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "internal/encoding/byte_order.h"
#include "internal/files/tree.h"
#include "wormhole/directory/zip_format.h"

namespace wormhole::directory {

namespace {

using encoding::PutLE64;

// Made by: Unix (so that the high half of the external attributes is a
// mode), version 4.5. Needed: 2.0 (folders), 4.5 with ZIP64.
constexpr std::uint16_t kMadeBy = (kSystemUnix << 8) | 45;
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint16_t kNeededZip64 = 45;
// A regular file rw-r--r--; a folder rwxr-xr-x, with the MS-DOS folder bit.
constexpr std::uint32_t kFileAttributes = std::uint32_t{0100644} << 16;
constexpr std::uint32_t kFolderAttributes = (std::uint32_t{040755} << 16) | 0x10;

constexpr std::uint64_t kMax32 = kMarker32;
constexpr std::uint64_t kMax16 = kMarker16;

// The extra fields of a local header: a ZIP64 field of zeros where the
// sizes take one, then a file's entry size.
constexpr std::size_t kLocalZip64Extra = kExtraHeaderSize + kZip64LocalDataSize;
constexpr std::size_t kLocalSizeExtra = kExtraHeaderSize + kEntrySizeDataSize;

// Has to match what localHeader appends: 0 for a plain folder, 12 for a plain file, 20 for a ZIP64
// folder, 32 for a ZIP64 file.
std::size_t localExtraSize(bool zip64, bool folder) {
  return (zip64 ? kLocalZip64Extra : 0) + (folder ? 0 : kLocalSizeExtra);
}

// A 32-bit field, or its ZIP64 marker.
std::uint64_t field32(std::uint64_t v, bool zip64) { return zip64 ? kMax32 : v; }

}  // namespace

// entries_ is declared before layout_, so it already holds the moved list when layout_ takes its
// size from it.
ZipStream::ZipStream(std::vector<ZipEntry> entries, ZipOpener open, bool forceZip64)
    : entries_(std::move(entries)), layout_(entries_.size()), open_(std::move(open)), forceZip64_(forceZip64) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    auto& l = layout_[i];
    const auto size = static_cast<std::uint64_t>(e.size);
    l.offset = at;
    // A size equal to the marker needs ZIP64 too, as the plain field could not tell it from the
    // marker.
    l.zip64Local = forceZip64 || size >= kMax32;
    l.zip64Size = l.zip64Local;
    // Decided apart from the sizes: a small file that lies behind a huge one needs only its offset
    // widened.
    l.zip64Offset = forceZip64 || at >= kMax32;
    // For "d/" and a 2-byte "d/a.txt": the folder takes 30 + 2 = 32 bytes, so the file starts at
    // 32; it takes 30 + 7 + 12, then 2 + 16, and the central directory starts at 99.
    at += kLocalHeaderSize + e.name.size() + localExtraSize(l.zip64Local, e.folder);
    if (!e.folder) at += size + (l.zip64Local ? kDescriptorZip64Size : kDescriptorSize);
  }
  centralStart_ = at;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& l = layout_[i];
    // The number of 8-byte values in the extra field: two sizes, one offset. centralEntry computes
    // it the same way, and the two must stay in step.
    const int wide = (l.zip64Size ? 2 : 0) + (l.zip64Offset ? 1 : 0);
    at += kCentralHeaderSize + entries_[i].name.size() + (wide > 0 ? kExtraHeaderSize + 8 * wide : 0);
  }
  centralSize_ = at - centralStart_;
  zip64End_ = forceZip64 || entries_.size() >= kMax16 || centralStart_ >= kMax32 || centralSize_ >= kMax32;
  at += (zip64End_ ? kZip64EndSize + kZip64LocatorSize : 0) + kEndSize;
  size_ = static_cast<std::int64_t>(at);
  // With no entries there is no local header to build, so reading starts at the end record.
  if (entries_.empty()) part_ = Part::end;
  // Builds the first pending bytes. It comes last because endRecords uses the totals set above.
  advance();
}

std::string ZipStream::localHeader(std::size_t i) const {
  const auto& e = entries_[i];
  const auto& l = layout_[i];
  LocalHeader h;
  // The offset counts here too, though this header does not hold it, so that the local and central
  // headers name the same version.
  h.versionNeeded = l.zip64Local || l.zip64Offset ? kNeededZip64 : kNeeded;
  h.flags = kFlagUtf8 | (e.folder ? 0 : kFlagDescriptor);
  h.method = kMethodStored;
  h.modTime = e.dosTime;
  h.modDate = e.dosDate;
  // CRC and sizes: zero, for a file they follow its bytes; a folder has none.
  h.compressedSize = static_cast<std::uint32_t>(field32(0, l.zip64Local));
  h.size = h.compressedSize;
  h.nameLength = static_cast<std::uint16_t>(e.name.size());
  h.extraLength = static_cast<std::uint16_t>(localExtraSize(l.zip64Local, e.folder));
  std::string out;
  AppendLocalHeader(out, h);
  out += e.name;
  if (l.zip64Local) {
    AppendExtraHeader(out, kZip64Id, kZip64LocalDataSize);
    PutLE64(out, 0);
    PutLE64(out, 0);
  }
  // A file's size, so that a reader knows where its bytes end before they
  // arrive.
  if (!e.folder) {
    AppendExtraHeader(out, kEntrySizeId, kEntrySizeDataSize);
    PutLE64(out, static_cast<std::uint64_t>(e.size));
  }
  return out;
}

// Valid only after readData has finished the file, as that is when the CRC reaches layout_.
std::string ZipStream::descriptor(std::size_t i) const {
  const auto& l = layout_[i];
  const auto size = static_cast<std::uint64_t>(entries_[i].size);
  std::string out;
  AppendDescriptor(out, {l.crc, size, size}, l.zip64Local);
  return out;
}

std::string ZipStream::centralEntry(std::size_t i) const {
  const auto& e = entries_[i];
  const auto& l = layout_[i];
  const auto size = static_cast<std::uint64_t>(e.size);
  const int wide = (l.zip64Size ? 2 : 0) + (l.zip64Offset ? 1 : 0);
  CentralHeader h;
  h.madeBy = kMadeBy;
  h.versionNeeded = l.zip64Local || l.zip64Offset ? kNeededZip64 : kNeeded;
  h.flags = kFlagUtf8 | (e.folder ? 0 : kFlagDescriptor);
  h.method = kMethodStored;
  h.modTime = e.dosTime;
  h.modDate = e.dosDate;
  h.crc = l.crc;
  h.compressedSize = static_cast<std::uint32_t>(field32(size, l.zip64Size));
  h.size = h.compressedSize;
  h.nameLength = static_cast<std::uint16_t>(e.name.size());
  h.extraLength = static_cast<std::uint16_t>(wide > 0 ? kExtraHeaderSize + 8 * wide : 0);
  h.externalAttributes = e.folder ? kFolderAttributes : kFileAttributes;
  h.localOffset = static_cast<std::uint32_t>(field32(l.offset, l.zip64Offset));
  std::string out;
  AppendCentralHeader(out, h);
  out += e.name;
  if (wide > 0) {
    AppendExtraHeader(out, kZip64Id, 8 * wide);
    // Only values whose 32-bit fields hold the marker appear, sizes before offset. With the offset
    // alone, the field is 4 + 8 = 12 bytes.
    if (l.zip64Size) {
      PutLE64(out, size);
      PutLE64(out, size);
    }
    if (l.zip64Offset) PutLE64(out, l.offset);
  }
  return out;
}

std::string ZipStream::endRecords() const {
  const std::uint64_t count = entries_.size();
  std::string out;
  if (zip64End_) {
    Zip64End r;
    r.madeBy = kMadeBy;
    r.versionNeeded = kNeededZip64;
    r.entriesOnDisk = count;
    r.entries = count;
    r.centralSize = centralSize_;
    r.centralOffset = centralStart_;
    AppendZip64End(out, r);
    // The ZIP64 end record directly follows the central directory, so its offset is the sum of
    // start and size.
    AppendZip64Locator(out, {0, centralStart_ + centralSize_, 1});
  }
  // Every field that does not fit holds its marker (all of them with
  // forceZip64).
  const bool all = forceZip64_;
  EndRecord r;
  // Each field is judged by itself: 65,535 small folders mark the counts, while the directory's
  // size and offset keep their real values.
  r.entriesOnDisk = static_cast<std::uint16_t>(all || count >= kMax16 ? kMax16 : count);
  r.entries = r.entriesOnDisk;
  r.centralSize = static_cast<std::uint32_t>(all || centralSize_ >= kMax32 ? kMax32 : centralSize_);
  r.centralOffset = static_cast<std::uint32_t>(all || centralStart_ >= kMax32 ? kMax32 : centralStart_);
  AppendEndRecord(out, r);
  return out;
}

void ZipStream::advance() {
  pending_.clear();
  pendingAt_ = 0;
  switch (part_) {
    case Part::localHeader:
      pending_ = localHeader(index_);
      return;
    case Part::data:
      return;
    case Part::descriptor:
      pending_ = descriptor(index_);
      return;
    case Part::central:
      pending_ = centralEntry(index_);
      return;
    case Part::end:
      pending_ = endRecords();
      return;
    case Part::done:
      return;
  }
}

// Returns 0 with file_ reset once the file is complete; a 0 with file_ still open only means that
// the source gave nothing this time.
Result<std::size_t> ZipStream::readData(std::span<std::uint8_t> out) {
  const auto& e = entries_[index_];
  // An empty file_ means this entry has not been started. Opening here keeps at most one file
  // open, and an empty file is opened and probed as well.
  if (!file_) {
    auto opened = open_(e);
    if (!opened) return Fail(opened.error());
    file_ = std::move(*opened);
    fileRead_ = 0;
    crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  }
  const auto left = static_cast<std::uint64_t>(e.size - fileRead_);
  if (left == 0) {
    // The measured size is all there is: one more byte means the file grew.
    std::uint8_t probe = 0;
    auto more = file_->Read({&probe, 1});
    if (more && *more > 0) {
      return Fail(files::GrewPast(e.origin, e.size));
    }
    // ErrEOF() or a read of 0 bytes confirms the end; another error fails the stream.
    if (!more && more.error() != ErrEOF()) return Fail(more.error());
    file_.reset();
    layout_[index_].crc = crc_;
    return 0;
  }
  // Never asks for more than the measured size: with 3 of 5 bytes read, a large buffer still gets
  // at most 2.
  auto room = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left)));
  auto got = file_->Read(room);
  if (!got) {
    if (got.error() != ErrEOF()) return Fail(got.error());
    return Fail(files::EndedEarly(e.origin, fileRead_, e.size));
  }
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, room.data(), *got));
  fileRead_ += static_cast<std::int64_t>(*got);
  return *got;
}

// Moves only the position; Read calls advance() afterwards. The index returns to 0 because the
// central directory goes through the entries again.
void ZipStream::nextEntry() {
  if (++index_ == entries_.size()) {
    index_ = 0;
    part_ = Part::central;
  } else {
    part_ = Part::localHeader;
  }
}

Result<std::size_t> ZipStream::Read(std::span<std::uint8_t> out) {
  if (failed_) return Fail(*failed_);
  std::size_t filled = 0;
  while (filled < out.size() && part_ != Part::done) {
    if (part_ == Part::data) {
      auto n = readData(out.subspan(filled));
      if (!n) {
        // The error replaces the count of bytes this call has already copied, and it is kept for
        // later calls.
        failed_ = n.error();
        file_.reset();
        return Fail(*failed_);
      }
      filled += *n;
      if (*n == 0 && !file_) {
        part_ = Part::descriptor;
        advance();
      }
      continue;
    }
    if (pendingAt_ < pending_.size()) {
      const std::size_t n = std::min(out.size() - filled, pending_.size() - pendingAt_);
      std::memcpy(out.data() + filled, pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      filled += n;
      continue;
    }
    // This part is out: on to the next.
    switch (part_) {
      case Part::localHeader:
        // A folder has no bytes and no descriptor.
        if (entries_[index_].folder) {
          nextEntry();
        } else {
          part_ = Part::data;
        }
        break;
      case Part::descriptor:
        nextEntry();
        break;
      case Part::central:
        // index_ stays on the same part until every central entry is out.
        if (++index_ >= entries_.size()) part_ = Part::end;
        break;
      case Part::end:
        part_ = Part::done;
        break;
      // Not reached: data is handled above, and done ends the loop.
      case Part::data:
      case Part::done:
        break;
    }
    advance();
  }
  // The last bytes are returned with their count first; ErrEOF() follows on the next call.
  if (filled == 0 && part_ == Part::done) return Fail(ErrEOF());
  return filled;
}

// For 2024-01-01 12:00:00 the date is 44 << 9 | 1 << 5 | 1 = 0x5821 and the time 12 << 11 =
// 0x6000.
void DosDateTime(std::int64_t unixSeconds, std::uint16_t* dosDate, std::uint16_t* dosTime) {
  std::tm t{};
  // tm_year counts from 1900, so 80 is 1980. A time that cannot be converted gets the same
  // earliest date.
  if (!files::LocalTime(unixSeconds, &t) || t.tm_year < 80) {
    *dosDate = (1 << 5) | 1;  // 1980-01-01
    *dosTime = 0;
    return;
  }
  // The year has 7 bits, 0 to 127 from 1980, so 2107 is the last that fits; 29 two-second steps
  // stand for 58 seconds.
  if (t.tm_year > 207) {
    *dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    *dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *dosDate = static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  *dosTime = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace wormhole::directory
