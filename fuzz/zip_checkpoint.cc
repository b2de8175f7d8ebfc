// The zip reader's checkpoints read back from the disk
// (wormhole/directory/zip_reader.*: DecodeEntries, Restore) on arbitrary
// bytes: the first 8 are the checkpoint's offset (little-endian), the rest
// its entries as EncodeEntries writes them.
//
// Checks: entries that decode encode to the same bytes; a restore either
// fails and leaves the reader as new (it then reads a small stream of its
// own whole), or leaves it at the boundary it was given, holding those
// entries, with their files' bytes counted; whatever follows a restored
// reader ends without a crash, and the sink's contract holds
// (testing/memory_sink.h).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "testing/memory_sink.h"
#include "wormhole/directory/zip_reader.h"

namespace {

using wormhole::directory::ZipReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | data[i];
  const std::span<const std::uint8_t> bytes(data + 8, size - 8);
  const auto entries = ZipReader::DecodeEntries(bytes);
  if (!entries) return 0;
  const auto again = ZipReader::EncodeEntries(*entries);
  CHECK(std::ranges::equal(again, bytes));

  testsupport::MemorySink sink;
  const ZipReader::Limits limits{std::int64_t{1} << 30, 1 << 10, std::int64_t{1} << 32};
  ZipReader reader(sink, limits);
  if (!reader.Restore(offset, *entries)) {
    CHECK(reader.Consumed() == 0 && reader.Entries().empty() && !reader.LastBoundary());
    // As new: an empty archive is read whole.
    static constexpr std::uint8_t kEmpty[22] = {'P', 'K', 5, 6};
    testsupport::MemorySink fresh;
    ZipReader small(fresh, {0, 0, sizeof kEmpty});
    if (small.Restore(offset, *entries)) return 0;
    auto state = small.Feed(kEmpty);
    CHECK(state && *state == ZipReader::State::finished && fresh.finished);
    return 0;
  }
  CHECK(reader.Consumed() == offset);
  CHECK(reader.LastBoundary() && reader.LastBoundary()->offset == offset &&
        reader.LastBoundary()->entries == entries->size());
  CHECK(reader.Entries() == *entries);
  std::int64_t files = 0;
  for (const auto& e : *entries) files += e.folder ? 0 : static_cast<std::int64_t>(e.size);
  CHECK(reader.FileBytes() == files);
  CHECK(sink.log.empty());
  // The stream goes on with whatever comes: here the checkpoint's own bytes.
  (void)reader.Feed(bytes);
  reader.Abort();
  CHECK(sink.broken.empty());
  return 0;
}
