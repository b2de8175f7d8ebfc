#include "wormhole/directory/zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "internal/files/tree.h"

namespace wormhole::directory {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;

constexpr std::uint16_t kZip64Tag = 0x0001;
// Bit 3: CRC and sizes follow the data; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUTF8 = 1 << 11;
// Made by: Unix (so that the high half of the external attributes is a
// mode), version 4.5. Needed: 2.0 (folders), 4.5 with ZIP64.
constexpr std::uint16_t kMadeBy = (3 << 8) | 45;
constexpr std::uint16_t kNeeded = 20;
constexpr std::uint16_t kNeededZip64 = 45;
// A regular file rw-r--r--; a folder rwxr-xr-x, with the MS-DOS folder bit.
constexpr std::uint32_t kFileAttributes = std::uint32_t{0100644} << 16;
constexpr std::uint32_t kFolderAttributes = (std::uint32_t{040755} << 16) | 0x10;

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kZip64EndFixed = 56;
constexpr std::size_t kZip64LocatorFixed = 20;

void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & kMax32);
  put32(s, v >> 32);
}

// A 32-bit field, or its ZIP64 marker.
std::uint64_t field32(std::uint64_t v, bool zip64) { return zip64 ? kMax32 : v; }

}  // namespace

ZipStream::ZipStream(std::vector<ZipEntry> entries, ZipOpener open, bool forceZip64)
    : entries_(std::move(entries)), layout_(entries_.size()), open_(std::move(open)), forceZip64_(forceZip64) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    auto& l = layout_[i];
    const auto size = static_cast<std::uint64_t>(e.size);
    l.offset = at;
    l.zip64Local = forceZip64 || size >= kMax32;
    l.zip64Size = l.zip64Local;
    l.zip64Offset = forceZip64 || at >= kMax32;
    at += kLocalFixed + e.name.size() + (l.zip64Local ? 20 : 0);
    if (!e.folder) at += size + (l.zip64Local ? 24 : 16);
  }
  centralStart_ = at;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& l = layout_[i];
    const int wide = (l.zip64Size ? 2 : 0) + (l.zip64Offset ? 1 : 0);
    at += kCentralFixed + entries_[i].name.size() + (wide > 0 ? 4 + 8 * wide : 0);
  }
  centralSize_ = at - centralStart_;
  zip64End_ = forceZip64 || entries_.size() >= kMax16 || centralStart_ >= kMax32 || centralSize_ >= kMax32;
  at += (zip64End_ ? kZip64EndFixed + kZip64LocatorFixed : 0) + kEndFixed;
  size_ = static_cast<std::int64_t>(at);
  if (entries_.empty()) part_ = Part::end;
  advance();
}

std::string ZipStream::localHeader(std::size_t i) const {
  const auto& e = entries_[i];
  const auto& l = layout_[i];
  std::string h;
  put32(h, kLocalSig);
  put16(h, l.zip64Local || l.zip64Offset ? kNeededZip64 : kNeeded);
  put16(h, kFlagUTF8 | (e.folder ? 0 : kFlagDescriptor));
  put16(h, 0);  // stored
  put16(h, e.dosTime);
  put16(h, e.dosDate);
  // CRC and sizes: zero, for a file they follow its bytes; a folder has none.
  put32(h, 0);
  put32(h, field32(0, l.zip64Local));
  put32(h, field32(0, l.zip64Local));
  put16(h, e.name.size());
  put16(h, l.zip64Local ? 20 : 0);
  h += e.name;
  if (l.zip64Local) {
    put16(h, kZip64Tag);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  return h;
}

std::string ZipStream::descriptor(std::size_t i) const {
  const auto& l = layout_[i];
  const auto size = static_cast<std::uint64_t>(entries_[i].size);
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, l.crc);
  if (l.zip64Local) {
    put64(d, size);
    put64(d, size);
  } else {
    put32(d, size);
    put32(d, size);
  }
  return d;
}

std::string ZipStream::centralEntry(std::size_t i) const {
  const auto& e = entries_[i];
  const auto& l = layout_[i];
  const auto size = static_cast<std::uint64_t>(e.size);
  const int wide = (l.zip64Size ? 2 : 0) + (l.zip64Offset ? 1 : 0);
  std::string c;
  put32(c, kCentralSig);
  put16(c, kMadeBy);
  put16(c, l.zip64Local || l.zip64Offset ? kNeededZip64 : kNeeded);
  put16(c, kFlagUTF8 | (e.folder ? 0 : kFlagDescriptor));
  put16(c, 0);
  put16(c, e.dosTime);
  put16(c, e.dosDate);
  put32(c, l.crc);
  put32(c, field32(size, l.zip64Size));
  put32(c, field32(size, l.zip64Size));
  put16(c, e.name.size());
  put16(c, wide > 0 ? 4 + 8 * wide : 0);
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, e.folder ? kFolderAttributes : kFileAttributes);
  put32(c, field32(l.offset, l.zip64Offset));
  c += e.name;
  if (wide > 0) {
    put16(c, kZip64Tag);
    put16(c, 8 * wide);
    if (l.zip64Size) {
      put64(c, size);
      put64(c, size);
    }
    if (l.zip64Offset) put64(c, l.offset);
  }
  return c;
}

std::string ZipStream::endRecords() const {
  const std::uint64_t count = entries_.size();
  std::string r;
  if (zip64End_) {
    const std::uint64_t at = centralStart_ + centralSize_;
    put32(r, kZip64EndSig);
    put64(r, kZip64EndFixed - 12);  // the record's size after this field
    put16(r, kMadeBy);
    put16(r, kNeededZip64);
    put32(r, 0);  // this disk
    put32(r, 0);  // the disk where the central directory starts
    put64(r, count);
    put64(r, count);
    put64(r, centralSize_);
    put64(r, centralStart_);
    put32(r, kZip64LocatorSig);
    put32(r, 0);
    put64(r, at);
    put32(r, 1);  // disks in all
  }
  const bool all = forceZip64_;
  put32(r, kEndSig);
  put16(r, 0);
  put16(r, 0);
  put16(r, all || count >= kMax16 ? kMax16 : count);
  put16(r, all || count >= kMax16 ? kMax16 : count);
  put32(r, all || centralSize_ >= kMax32 ? kMax32 : centralSize_);
  put32(r, all || centralStart_ >= kMax32 ? kMax32 : centralStart_);
  put16(r, 0);  // comment
  return r;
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

Result<std::size_t> ZipStream::readData(std::span<std::uint8_t> out) {
  const auto& e = entries_[index_];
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
    if (!more && more.error() != ErrEOF()) return Fail(more.error());
    file_.reset();
    layout_[index_].crc = crc_;
    return 0;
  }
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
        if (++index_ >= entries_.size()) part_ = Part::end;
        break;
      case Part::end:
        part_ = Part::done;
        break;
      case Part::data:
      case Part::done:
        break;
    }
    advance();
  }
  if (filled == 0 && part_ == Part::done) return Fail(ErrEOF());
  return filled;
}

void DosDateTime(std::int64_t unixSeconds, std::uint16_t* dosDate, std::uint16_t* dosTime) {
  std::tm t{};
  if (!files::LocalTime(unixSeconds, &t) || t.tm_year < 80) {
    *dosDate = (1 << 5) | 1;  // 1980-01-01
    *dosTime = 0;
    return;
  }
  if (t.tm_year > 207) {
    *dosDate = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
    *dosTime = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *dosDate = static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  *dosTime = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace wormhole::directory
