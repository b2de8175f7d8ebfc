/*
 * Takes a zip stream apart as a state machine: Feed collects bytes in record_ until want_ of them
 * are there, takeRecord hands the whole record to the handler for step_, and the handler sets the
 * next step and size. File bytes skip record_ and go straight to the sink while crc_ runs over
 * them. Local headers fill entries_, data descriptors complete them, and the central directory is
 * later compared with that list. offset_ counts the bytes taken and gives each record's position.
 * Restore fills the same state from a checkpoint and has to come before the first bytes are fed.
 */
#include "wormhole/directory/zip_reader.h"

#include <zlib.h>

#include <algorithm>

#include "internal/encoding/byte_order.h"
#include "internal/encoding/quote.h"
#include "internal/files/name_case.h"
#include "wormhole/directory/entry_name.h"

namespace wormhole::directory {

namespace {

using encoding::Quote;

Error damaged(const std::string& what) { return Error("damaged zip: " + what, ErrorKind::file); }
Error damagedEntry(const std::string& name, const std::string& what) {
  return damaged("entry " + Quote(name) + ": " + what);
}
// "zip entry %q" and what follows it.
Error refused(const std::string& name, const std::string& what) {
  // `what` follows the quoted name directly, so callers bring their own separator: ": " before a
  // name problem, a space before "is encrypted".
  return Error("zip entry " + Quote(name) + what, ErrorKind::file);
}
Error tooMany(std::int64_t limit, const char* what) {
  return Error("the folder holds more than the " + std::to_string(limit) + " " + what + " its offer announced",
               ErrorKind::tooLarge);
}

// Unix file types in the high half of the external attributes.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeLink = 0120000;
constexpr std::uint32_t kTypeFile = 0100000;
constexpr std::uint32_t kTypeFolder = 0040000;
// MS-DOS attributes: a reparse point (a link or a junction).
constexpr std::uint32_t kDosReparsePoint = 0x400;

constexpr std::uint16_t kEncryptionFlags = kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders;

// The one field of each ID among a header's extra fields; false when one
// ID comes twice.
bool findFields(const std::vector<ExtraField>& fields, std::optional<ExtraField>* zip64,
                std::optional<ExtraField>* size) {
  for (const auto& f : fields) {
    // Fields with other IDs are passed over, even repeated ones. Only the two IDs read here must
    // be unique, since with two copies it would be open which one counts.
    std::optional<ExtraField>* slot = f.id == kZip64Id ? zip64 : f.id == kEntrySizeId ? size : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) return false;
    *slot = f;
  }
  return true;
}

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

}  // namespace

ZipReader::ZipReader(EntrySink& sink, Limits limits, std::size_t retainLimit)
    : sink_(sink), limits_(limits), retainLimit_(retainLimit) {}

// Starts a fresh record: record_ is emptied, so want_ counts from zero. A handler that needs the
// bytes already collected sets step_ and want_ itself instead, and want_ then includes those
// bytes.
void ZipReader::expect(Step step, std::size_t size) {
  step_ = step;
  want_ = size;
  record_.clear();
}

// Every failure after the first bytes ends here or in Feed's Finish branch. The error is kept so
// that later Feed calls return it again, and sinkClosed_ makes sure the sink is aborted once at
// most, even if the caller then calls Abort.
Result<ZipReader::State> ZipReader::fail(const Error& e) {
  failed_ = e;
  if (!sinkClosed_) {
    sinkClosed_ = true;
    sink_.Abort();
  }
  return std::unexpected(e);
}

void ZipReader::Abort() {
  if (sinkClosed_ || state_ == State::foreign) return;
  sinkClosed_ = true;
  sink_.Abort();
}

std::optional<ZipReader::Boundary> ZipReader::LastBoundary() const {
  if (failed_) return std::nullopt;
  return boundary_;
}

Status ZipReader::Restore(std::uint64_t offset, std::span<const Entry> entries) {
  const auto refuse = [](const std::string& what) { return Fail("damaged checkpoint: " + what, ErrorKind::file); };
  if (offset_ != 0 || !entries_.empty() || failed_ || state_ != State::reading) return refuse("the reader has begun");
  if (offset > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.zipSize, 0))) {
    return refuse("past the stream's size");
  }
  // Checked on a copy of what the checks change: a refusal leaves the
  // reader untouched.
  const auto paths = paths_;
  const auto files = files_;
  const auto announced = announced_;
  const auto undo = [&] {
    paths_ = paths;
    files_ = files;
    announced_ = announced;
  };
  std::uint64_t end = 0;  // the least offset where the next entry can begin
  bool anyFile = false;
  for (const auto& e : entries) {
    std::optional<Error> refusal;
    // The first entry has to begin at 0, each later one at or after `end`. That is a lower bound,
    // because an Entry does not record how long its extra fields were. A folder "d/" at 0 gives
    // end = 30 + 2 = 32, so the next entry may begin at 32 or, after extra fields, somewhat later.
    if (e.offset < end || (end == 0 && e.offset != 0)) {
      refusal = damagedEntry(e.name, "not where the entry before it ends");
    } else if (e.folder != (!e.name.empty() && e.name.back() == '/')) {
      refusal = damagedEntry(e.name, "a folder whose name does not end with \"/\"");
    } else if (auto kind = checkKind(e)) {
      refusal = kind;
    } else if (e.folder && ((e.flags & kFlagDescriptor) != 0 || e.size != 0 || e.crc != 0)) {
      refusal = damagedEntry(e.name, "a folder that holds bytes");
    } else if (!e.folder && (e.flags & kFlagDescriptor) == 0) {
      refusal = damagedEntry(e.name, "a file without a data descriptor");
    } else if (!e.folder) {
      refusal = countFile(e);
    }
    // claimPaths lists the folders that are new, but here the list is dropped: the sink got them
    // in the earlier run. The call is needed for what it puts in paths_, so that entries still to
    // come cannot land on restored ones.
    std::vector<std::string> folders;
    if (!refusal) refusal = claimPaths(e, &folders);
    if (refusal) {
      undo();
      return refuse(refusal->Text());
    }
    anyFile = anyFile || !e.folder;
    // Its local header at least, and a file's bytes and descriptor (sizes
    // are bounded by the offer's, so nothing overflows).
    end = e.offset + kLocalHeaderSize + e.name.size();
    if (!e.folder) end += e.size + (e.zip64 ? kDescriptorZip64Size : kDescriptorSize);
    if (end > offset) {
      undo();
      return refuse("entry " + encoding::Quote(e.name) + " runs past the checkpoint");
    }
  }
  // A reader notes a boundary only once the stream is known to be the folder stream, and before
  // the central directory only a file entry shows that. A checkpoint with folders alone therefore
  // cannot come from a boundary.
  if (!anyFile) {
    undo();
    return refuse("no file entry");
  }
  becomeOurs();
  entries_.assign(entries.begin(), entries.end());
  // At a boundary every file taken is complete, so the bytes handed to the sink equal the sizes
  // counted by countFile.
  fileBytes_ = announced_;
  offset_ = offset;
  boundary_ = Boundary{.offset = offset, .entries = entries_.size()};
  expect(Step::signature, 4);
  return {};
}

std::vector<std::uint8_t> ZipReader::EncodeEntries(std::span<const Entry> entries) {
  std::vector<std::uint8_t> out;
  for (const auto& e : entries) {
    // Each entry takes 27 bytes and its name: "a.txt" makes 2 + 5 + 2 + 2 + 8 + 8 + 4 + 1 = 32.
    // The length fits 16 bits for names that came from a local header, whose own length field is
    // that wide. DecodeEntries reads the fields in this same order, so the two must change
    // together.
    encoding::PutLE16(out, e.name.size());
    out.insert(out.end(), e.name.begin(), e.name.end());
    encoding::PutLE16(out, e.flags);
    encoding::PutLE16(out, e.method);
    encoding::PutLE64(out, e.offset);
    encoding::PutLE64(out, e.size);
    encoding::PutLE32(out, e.crc);
    out.push_back(static_cast<std::uint8_t>((e.folder ? 1 : 0) | (e.zip64 ? 2 : 0)));
  }
  return out;
}

std::optional<std::vector<ZipReader::Entry>> ZipReader::DecodeEntries(std::span<const std::uint8_t> bytes) {
  std::vector<Entry> out;
  encoding::LittleEndianReader r(bytes);
  // Checks only that the bytes have the right form; whether the values make sense is left to
  // Restore. Empty input gives an empty list, which Restore then refuses for having no file entry.
  while (r.Ok() && r.Left() > 0) {
    Entry e;
    const auto name = r.Bytes(r.U16());
    e.name.assign(name.begin(), name.end());
    e.flags = r.U16();
    e.method = r.U16();
    e.offset = r.U64();
    e.size = r.U64();
    e.crc = r.U32();
    const auto bits = r.Bytes(1);
    // Ok() is asked first, so that bits[0] is not touched when the input ended early. Bits other
    // than the two EncodeEntries sets mean the bytes are not its output.
    if (!r.Ok() || (bits[0] & ~3) != 0) return std::nullopt;
    e.folder = (bits[0] & 1) != 0;
    e.zip64 = (bits[0] & 2) != 0;
    out.push_back(std::move(e));
  }
  if (!r.Ok()) return std::nullopt;
  return out;
}

Result<ZipReader::State> ZipReader::Feed(std::span<const std::uint8_t> in) {
  if (failed_) return std::unexpected(*failed_);
  if (state_ == State::foreign) return state_;
  if (state_ == State::finished && in.empty()) return state_;
  // offset_ does not pass zipSize, so the subtraction cannot wrap; a negative zipSize counts as 0.
  // The whole piece is refused before any of it is used. After `finished` the room left is 0, so
  // even one more byte fails here, and the sink stays finished because sinkClosed_ is set.
  if (in.size() > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.zipSize, 0)) - offset_) {
    return fail(
        Error("the folder's zip holds more than the " + std::to_string(limits_.zipSize) + " bytes its offer announced",
              ErrorKind::tooLarge));
  }
  // Until the stream shows it is the folder stream, its bytes are kept.
  const std::size_t retainedBefore = retained_.size();
  if (!ours_) {
    // The piece that would pass the bound is not added: as with any `foreign` answer, Retained()
    // holds just the earlier pieces and the caller still has this one.
    if (retainedBefore + in.size() > retainLimit_) {
      state_ = State::foreign;
      return state_;
    }
    retained_.insert(retained_.end(), in.begin(), in.end());
  }
  // The end record ends the stream: it must end the size announced too,
  // wherever the pieces are cut.
  const auto endsEarly = [&] {
    return damaged("it ends after " + std::to_string(offset_) + " of the " + std::to_string(limits_.zipSize) +
                   " bytes its offer announced");
  };
  while (!in.empty()) {
    if (step_ == Step::done) return fail(endsEarly());
    if (step_ == Step::data) {
      const auto piece = in.first(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), dataLeft_)));
      crc_ = static_cast<std::uint32_t>(crc32_z(crc_, piece.data(), piece.size()));
      if (auto st = sink_.Write(piece); !st) return fail(st.error());
      dataLeft_ -= piece.size();
      offset_ += piece.size();
      fileBytes_ += static_cast<std::int64_t>(piece.size());
      in = in.subspan(piece.size());
      if (dataLeft_ == 0) expect(Step::descriptor, descriptorZip64_ ? kDescriptorZip64Size : kDescriptorSize);
      continue;
    }
    // Takes no more than the record still lacks, so offset_ stands exactly at the record's end
    // when its handler runs. The handlers rely on that for positions and for the room left in the
    // stream.
    const std::size_t n = std::min(in.size(), want_ - record_.size());
    record_.insert(record_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    offset_ += n;
    in = in.subspan(n);
    // A record can be whole at once: a name and extra fields of none.
    while (record_.size() == want_ && step_ != Step::data && step_ != Step::done) {
      // One pass can complete several steps without new input. A local header with no name and no
      // extra fields raises want_ from 30 to 30, so localRest is due at once; waiting for more
      // bytes would put the next record's bytes into this one.
      if (auto st = takeRecord(); !st) return fail(st.error());
      if (state_ == State::foreign) {
        // The caller writes this piece itself, after those before it.
        retained_.resize(retainedBefore);
        return state_;
      }
    }
  }
  if (step_ == Step::done) {
    if (offset_ != static_cast<std::uint64_t>(limits_.zipSize)) return fail(endsEarly());
    // Set before Finish, so the sink counts as closed whatever Finish returns. fail() would then
    // skip the abort, which is why the branch below aborts the sink itself.
    sinkClosed_ = true;
    if (auto st = sink_.Finish(); !st) {
      failed_ = st.error();
      sink_.Abort();
      return std::unexpected(*failed_);
    }
    state_ = State::finished;
  }
  return state_;
}

Status ZipReader::takeRecord() {
  switch (step_) {
    case Step::signature:
      return onSignature();
    case Step::localHeader: {
      // No check for nothing is needed: onSignature has matched the first four bytes, and want_
      // made record_ exactly the fixed size. The bytes stay in record_ and want_ grows to the full
      // header: a 9-byte name and 12 bytes of extra fields make 30 + 9 + 12 = 51.
      const auto h = ReadLocalHeader(record_);
      step_ = Step::localRest;
      want_ = kLocalHeaderSize + h->nameLength + h->extraLength;
      return {};
    }
    case Step::localRest:
      return onLocalEntry();
    case Step::descriptor:
      return onDescriptor();
    case Step::centralHeader: {
      const auto h = ReadCentralHeader(record_);
      step_ = Step::centralRest;
      want_ = kCentralHeaderSize + h->nameLength + h->extraLength + h->commentLength;
      return {};
    }
    case Step::centralRest:
      return onCentralEntry();
    case Step::zip64End:
      return onZip64End();
    case Step::zip64Locator:
      return onZip64Locator();
    case Step::endRecord:
      return onEndRecord();
    case Step::endComment:
      expect(Step::done, 0);
      return {};
    case Step::data:
    case Step::done:
      break;
  }
  return {};
}

// A record's first four bytes: which record it is. Its fixed part follows;
// the signature stays in record_ so that it is read whole.
Status ZipReader::onSignature() {
  const std::uint32_t signature = encoding::LittleEndianReader(record_).U32();
  // The signature's bytes are already counted in offset_, so they are taken off again: with
  // offset_ at 104 the record began at 100. Entry offsets and the central directory's bounds come
  // from this value.
  recordAt_ = offset_ - record_.size();
  switch (signature) {
    case kLocalHeaderSignature:
      if (centralBegun_) return std::unexpected(damaged("a local header after the central directory"));
      step_ = Step::localHeader;
      want_ = kLocalHeaderSize;
      return {};
    case kCentralHeaderSignature:
      if (!centralBegun_) {
        if (auto st = beginCentral(); !st) return st;
      }
      // This also keeps the index in onCentralEntry within entries_, since each central header
      // takes the next entry.
      if (centralRead_ == entries_.size()) {
        return std::unexpected(damaged("the central directory lists more entries than the archive holds"));
      }
      step_ = Step::centralHeader;
      want_ = kCentralHeaderSize;
      return {};
    case kZip64EndSignature:
    case kEndSignature:
      // The central directory ends where the end records begin.
      if (!centralBegun_) {
        if (auto st = beginCentral(); !st) return st;
      }
      if (centralRead_ != entries_.size()) {
        return std::unexpected(damaged("the central directory lists fewer entries than the archive holds"));
      }
      centralEnd_ = recordAt_;
      step_ = signature == kEndSignature ? Step::endRecord : Step::zip64End;
      want_ = signature == kEndSignature ? kEndSize : kZip64EndSize;
      return {};
    default:
      if (!ours_) {
        state_ = State::foreign;
        return {};
      }
      return std::unexpected(damaged("unexpected bytes at offset " + std::to_string(recordAt_)));
  }
}

// The central directory begins: an archive that had no file entry is read
// as the folder stream (its folders' entries are as it writes them).
Status ZipReader::beginCentral() {
  // An empty archive also passes here, straight from its end record: with recordAt_ at 0 the
  // central directory starts and ends at 0, and the end record must give 0 entries and size 0.
  if (!ours_) becomeOurs();
  centralBegun_ = true;
  centralStart_ = recordAt_;
  return beginQueued();
}

// There is no way back from this: from now on a misfit is an error and no longer `foreign`, so the
// kept bytes are of no more use and their memory is released.
void ZipReader::becomeOurs() {
  ours_ = true;
  retained_.clear();
  retained_.shrink_to_fit();
}

Status ZipReader::beginQueued() {
  for (const auto& f : queued_) {
    if (auto st = sink_.BeginFolder(f); !st) return st;
  }
  queued_.clear();
  return {};
}

Status ZipReader::onLocalEntry() {
  const auto h = ReadLocalHeader(std::span(record_).first(kLocalHeaderSize));
  const auto rest = std::span<const std::uint8_t>(record_).subspan(kLocalHeaderSize);
  LocalEntry e;
  e.name.assign(rest.begin(), rest.begin() + h->nameLength);
  e.offset = recordAt_;
  e.flags = h->flags;
  e.method = h->method;
  e.folder = !e.name.empty() && e.name.back() == '/';
  std::vector<std::string> folders;
  auto refusal = checkLocal(*h, rest.subspan(h->nameLength), &e);
  if (!refusal) refusal = claimPaths(e, &folders);
  if (refusal) {
    // Before the stream shows that it is the folder stream, whatever does
    // not fit shows another writer; the two-step way checks it itself.
    if (!ours_) {
      state_ = State::foreign;
      return {};
    }
    return std::unexpected(*refusal);
  }
  entries_.push_back(e);
  queued_.insert(queued_.end(), folders.begin(), folders.end());
  // Still not ours means a folder entry, because checkLocal has turned ours_ on for any file entry
  // it accepts. Such a folder stays queued and sets no boundary, so the sink hears nothing while
  // the stream may yet prove foreign.
  if (!ours_ || e.folder) {
    expect(Step::signature, 4);
    if (!ours_) return {};
    if (auto st = beginQueued(); !st) return st;
    boundary_ = Boundary{.offset = offset_, .entries = entries_.size()};
    return {};
  }
  // The queued folders go first, so that a file's parents have begun before the file does.
  // claimPaths lists them from the top down.
  if (auto st = beginQueued(); !st) return st;
  if (auto st = sink_.BeginFile(e.name, e.size); !st) return st;
  crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
  dataLeft_ = e.size;
  descriptorZip64_ = e.zip64;
  // An empty file goes straight to its descriptor. In the data step Feed waits for dataLeft_ to
  // reach 0 after a piece, and with nothing to come it would take the descriptor's first byte into
  // an empty piece without end.
  if (e.size == 0) {
    expect(Step::descriptor, e.zip64 ? kDescriptorZip64Size : kDescriptorSize);
  } else {
    expect(Step::data, 0);
  }
  return {};
}

std::optional<Error> ZipReader::checkLocal(const LocalHeader& h, std::span<const std::uint8_t> extra, LocalEntry* e) {
  const std::string& name = e->name;
  const auto fields = SplitExtraFields(extra);
  std::optional<ExtraField> zip64;
  std::optional<ExtraField> size;
  if (!fields || !findFields(*fields, &zip64, &size)) return damagedEntry(name, "malformed extra fields");
  if (!e->folder) {
    if (!size) return damagedEntry(name, "a file without the entry size field");
    // A file entry with the size field: this is the folder stream, and
    // from here on every entry is held to it.
    if (!ours_) becomeOurs();
  }
  // Comes after the size field test on purpose. A first file without the field leaves ours_ off,
  // so the refusal turns into `foreign`; a first file with the field but a bad name is already
  // held to the folder stream's rules and fails with an error.
  if (auto refusal = checkKind(*e)) return refusal;
  // The CRC and sizes are zeros (or the ZIP64 markers, with a ZIP64 field
  // of zeros): the data descriptor carries them.
  e->zip64 = zip64.has_value();
  const std::uint32_t sizes = e->zip64 ? kMarker32 : 0;
  if (h.crc != 0 || h.compressedSize != sizes || h.size != sizes ||
      (zip64 && (zip64->data.size() != kZip64LocalDataSize || !allZero(zip64->data)))) {
    return damagedEntry(name, "CRC or sizes in its local header");
  }
  if (e->folder) {
    if ((h.flags & kFlagDescriptor) != 0 || size) return damagedEntry(name, "a folder that holds bytes");
    return std::nullopt;
  }
  if ((h.flags & kFlagDescriptor) == 0) return damagedEntry(name, "a file without a data descriptor");
  if (size->data.size() != kEntrySizeDataSize) return damagedEntry(name, "an entry size field of the wrong size");
  e->size = encoding::LittleEndianReader(size->data).U64();
  if (auto refusal = countFile(*e)) return refusal;
  // offset_ is the end of this local header, where the file's bytes begin. With offset_ 60, size
  // 100 and a 16-byte descriptor, zipSize must be at least 176. A size that cannot fit is thus
  // refused before the sink begins the file.
  if (offset_ + e->size + (e->zip64 ? kDescriptorZip64Size : kDescriptorSize) >
      static_cast<std::uint64_t>(limits_.zipSize)) {
    return damagedEntry(name, "its bytes run past the size its offer announced");
  }
  return std::nullopt;
}

std::optional<Error> ZipReader::checkKind(const LocalEntry& e) {
  const std::string& name = e.name;
  if (auto problem = EntryNameProblem(name, NameRules::here); !problem.empty()) return refused(name, ": " + problem);
  if ((e.flags & kEncryptionFlags) != 0) return refused(name, " is encrypted");
  if (e.method != kMethodStored) {
    return damagedEntry(name, "compression method " + std::to_string(e.method) + ", not stored");
  }
  if ((e.flags & kFlagUtf8) == 0) return damagedEntry(name, "a name not marked as UTF-8");
  return std::nullopt;
}

std::optional<Error> ZipReader::countFile(const LocalEntry& e) {
  if (++files_ > limits_.files) return tooMany(limits_.files, "files");
  // The size is compared with what is left of the offer, so a huge 64-bit value is refused before
  // it is cast and added. With a limit of 100 and 70 announced, a file of 30 passes and one of 31
  // does not.
  if (e.size > static_cast<std::uint64_t>(std::max<std::int64_t>(limits_.bytes - announced_, 0))) {
    return tooMany(limits_.bytes, "bytes");
  }
  announced_ += static_cast<std::int64_t>(e.size);
  return std::nullopt;
}

// The entry's path and the folders above it, checked against the paths
// taken before; `folders` gets those that are new, in order.
std::optional<Error> ZipReader::claimPaths(const LocalEntry& e, std::vector<std::string>* folders) {
  const auto parts = NameParts(e.name);
  std::string path;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) path += '/';
    path += parts[k];
    const bool last = k + 1 == parts.size();
    const Taken want = !last ? Taken::parent : e.folder ? Taken::folder : Taken::file;
    // The entry's name is kept beside the kind for the error text. After "a/b.txt", path "a" is a
    // parent and "a/b.txt" a file. An entry "a/" then turns "a" into a folder; a second "a/" is
    // refused, and so is "a/b.txt/c", which needs the file as a parent.
    auto [it, fresh] = paths_.try_emplace(files::SameNameKey(path), want, e.name);
    if (fresh) {
      if (want != Taken::file) folders->push_back(path);
      continue;
    }
    // Folders above many entries are one folder; a folder entry may name
    // one that other entries needed first. Anything else lands twice.
    const Taken had = it->second.first;
    if (want == Taken::parent && had != Taken::file) continue;
    if (want == Taken::folder && had == Taken::parent) {
      it->second.first = Taken::folder;
      continue;
    }
    return Error("zip entries " + Quote(it->second.second) + " and " + Quote(e.name) + " land on the same path",
                 ErrorKind::file);
  }
  return std::nullopt;
}

Status ZipReader::onDescriptor() {
  auto& e = entries_.back();
  const auto d = ReadDescriptor(record_, descriptorZip64_);
  if (!d) return std::unexpected(damagedEntry(e.name, "no data descriptor where its size ends"));
  if (d->crc != crc_) return std::unexpected(damagedEntry(e.name, "its bytes do not have the CRC-32 it gives"));
  if (d->size != e.size || d->compressedSize != e.size) {
    return std::unexpected(damagedEntry(e.name, "its data descriptor gives another size"));
  }
  // The local header held 0 here. The real value is kept for the comparison with the central
  // header and for a checkpoint's entries.
  e.crc = crc_;
  if (auto st = sink_.EndFile(); !st) return st;
  expect(Step::signature, 4);
  // Noted only after EndFile succeeded, so a boundary does not cover a file the sink failed to
  // complete.
  boundary_ = Boundary{.offset = offset_, .entries = entries_.size()};
  return {};
}

Status ZipReader::onCentralEntry() {
  const auto h = ReadCentralHeader(std::span(record_).first(kCentralHeaderSize));
  const auto rest = std::span<const std::uint8_t>(record_).subspan(kCentralHeaderSize);
  const auto& e = entries_[centralRead_++];
  const auto differs = [&](const char* what) {
    return std::unexpected(damagedEntry(e.name, std::string("the central directory gives another ") + what));
  };
  if (std::string(rest.begin(), rest.begin() + h->nameLength) != e.name) return differs("name");
  if (h->flags != e.flags) return differs("flags");
  if (h->method != e.method) return differs("compression method");
  if (h->crc != e.crc) return differs("CRC-32");
  // The values that do not fit their fields are in the ZIP64 field, in
  // this order, each only where its field holds the marker.
  const auto fields = SplitExtraFields(rest.subspan(h->nameLength, h->extraLength));
  std::optional<ExtraField> zip64;
  std::optional<ExtraField> unused;
  if (!fields || !findFields(*fields, &zip64, &unused))
    return std::unexpected(damagedEntry(e.name, "malformed extra fields"));
  // Without a ZIP64 field the reader is empty, so a marker in the header finds no value and Ok()
  // turns false below. The four calls share this reader, so their order is the field's layout.
  encoding::LittleEndianReader wide(zip64 ? zip64->data : std::span<const std::uint8_t>());
  const auto value = [&](std::uint64_t v, std::uint64_t marker, bool eight) -> std::uint64_t {
    if (v != marker) return v;
    return eight ? wide.U64() : wide.U32();
  };
  const std::uint64_t size = value(h->size, kMarker32, true);
  const std::uint64_t compressed = value(h->compressedSize, kMarker32, true);
  const std::uint64_t offset = value(h->localOffset, kMarker32, true);
  const std::uint64_t disk = value(h->diskStart, kMarker16, false);
  // The field must be used up exactly. If both sizes hold their marker and the offset and disk do
  // not, 16 bytes are read, and a field of 24 is refused for the 8 left over.
  if (!wide.Ok() || wide.Left() != 0) return std::unexpected(damagedEntry(e.name, "a ZIP64 field that does not fit"));
  if (size != e.size || compressed != e.size) return differs("size");
  if (offset != e.offset) return differs("offset");
  if (disk != 0) return std::unexpected(damagedEntry(e.name, "on another disk"));

  // Its kind, by its external attributes: a folder or a regular file.
  const std::uint8_t system = h->madeBy >> 8;
  const std::uint32_t attributes = h->externalAttributes;
  if (system == kSystemUnix || system == kSystemMac) {
    // The mode's type bits sit above its permissions: for mode 0100644 the mask leaves 0100000, a
    // regular file. A type of 0 says nothing and passes. These attributes come only in the central
    // directory, after the file's bytes went to the sink, so a refusal here relies on fail()
    // aborting it.
    const std::uint32_t type = (attributes >> 16) & kTypeMask;
    if (type == kTypeLink) return std::unexpected(refused(e.name, " is a symbolic link"));
    if (type != 0 && type != kTypeFile && type != kTypeFolder) {
      return std::unexpected(refused(e.name, " is a special file"));
    }
    if (type == kTypeFolder && !e.folder) {
      return std::unexpected(refused(e.name, " is a folder whose name does not end with \"/\""));
    }
  } else if (system == kSystemDos || system == kSystemNtfs || system == kSystemVfat) {
    if ((attributes & kDosReparsePoint) != 0) return std::unexpected(refused(e.name, " is a symbolic link"));
  }
  expect(Step::signature, 4);
  return {};
}

Status ZipReader::onZip64End() {
  const auto r = ReadZip64End(record_);
  const std::uint64_t count = entries_.size();
  // The record size must be 44, so a record with extensible data is refused; the locator is
  // expected right after the 56 fixed bytes.
  if (r->recordSize != kZip64EndSize - 12 || r->disk != 0 || r->centralDisk != 0 || r->entriesOnDisk != count ||
      r->entries != count || r->centralSize != centralEnd_ - centralStart_ || r->centralOffset != centralStart_) {
    return std::unexpected(damaged("the ZIP64 end record does not describe the central directory"));
  }
  zip64End_ = true;
  zip64EndAt_ = recordAt_;
  recordAt_ = offset_;
  expect(Step::zip64Locator, kZip64LocatorSize);
  return {};
}

Status ZipReader::onZip64Locator() {
  const auto r = ReadZip64Locator(record_);
  // Unlike the records that come through onSignature, the locator and the end record after it are
  // expected by position alone, so a wrong signature shows only here, as an empty result.
  if (!r || r->endDisk != 0 || r->endOffset != zip64EndAt_ || r->disks != 1) {
    return std::unexpected(damaged("no ZIP64 end locator after the ZIP64 end record"));
  }
  recordAt_ = offset_;
  expect(Step::endRecord, kEndSize);
  return {};
}

Status ZipReader::onEndRecord() {
  const auto r = ReadEndRecord(record_);
  if (!r) return std::unexpected(damaged("no end record after the central directory"));
  // Each value is the real one, or with a ZIP64 end record its marker.
  const auto fits = [&](std::uint64_t field, std::uint64_t real, std::uint64_t marker) {
    // The comparison is made in 64 bits. With 70000 entries the 16-bit field cannot hold the
    // count: 0xFFFF passes if a ZIP64 end record came, while the cut-off value 4464 is refused
    // either way.
    return field == real || (zip64End_ && field == marker);
  };
  const std::uint64_t count = entries_.size();
  if (!fits(r->disk, 0, kMarker16) || !fits(r->centralDisk, 0, kMarker16) ||
      !fits(r->entriesOnDisk, count, kMarker16) || !fits(r->entries, count, kMarker16) ||
      !fits(r->centralSize, centralEnd_ - centralStart_, kMarker32) ||
      !fits(r->centralOffset, centralStart_, kMarker32)) {
    return std::unexpected(damaged("the end record does not describe the central directory"));
  }
  if (r->commentLength == 0) {
    expect(Step::done, 0);
  } else {
    // The end record stays in record_, so want_ counts its 22 bytes as well. The comment is
    // collected only to find where the stream ends; its content is not looked at.
    step_ = Step::endComment;
    want_ = kEndSize + r->commentLength;
  }
  return {};
}

}  // namespace wormhole::directory
