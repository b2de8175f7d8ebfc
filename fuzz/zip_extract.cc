// The folder stream's reader (wormhole/directory/zip_reader.*) on
// arbitrary bytes, fed in pieces whose sizes the input picks, into an
// in-memory sink.
//
// The input: its first byte seeds the piece sizes (1 to 64 bytes, or the
// whole stream when it is 0), the rest is the stream, announced with
// exactly its size.
//
// Checks: the sink's contract holds (testing/memory_sink.h); the outcome
// is the same fed in one piece (state, error text, files landed); a
// refusal aborts the sink and repeats as the same error; a finished
// stream finished the sink, with every file whole; a foreign one left the
// sink untouched and hands back exactly the bytes before its piece.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "testing/memory_sink.h"
#include "wormhole/directory/zip_reader.h"

namespace {

using wormhole::directory::ZipReader;
using State = ZipReader::State;

struct Outcome {
  Result<State> state = State::reading;
  std::string retained;  // for a foreign stream: what came back, the piece included
  testsupport::MemorySink sink;
  std::int64_t fileBytes = 0;
};

void feed(std::span<const std::uint8_t> zip, std::uint8_t seed, Outcome* out) {
  ZipReader reader(out->sink, {std::int64_t{1} << 30, 1 << 20, static_cast<std::int64_t>(zip.size())});
  std::uint32_t rng = seed;
  std::size_t at = 0;
  while (at < zip.size()) {
    rng = rng * 1103515245 + 12345;
    const std::size_t piece = seed == 0 ? zip.size() : 1 + (rng >> 16) % 64;
    const auto bytes = zip.subspan(at, std::min(piece, zip.size() - at));
    at += bytes.size();
    out->state = reader.Feed(bytes);
    if (!out->state) {
      auto again = reader.Feed(bytes);
      CHECK(!again && again.error() == out->state.error());
      break;
    }
    if (*out->state == State::foreign) {
      out->retained.assign(reader.Retained().begin(), reader.Retained().end());
      out->retained.append(bytes.begin(), bytes.end());
      CHECK(std::memcmp(out->retained.data(), zip.data(), out->retained.size()) == 0);
      break;
    }
    if (*out->state == State::finished) CHECK(at == zip.size());
  }
  out->fileBytes = reader.FileBytes();
  reader.Abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> zip(data + 1, size - 1);
  Outcome pieces;
  feed(zip, data[0], &pieces);
  Outcome whole;
  feed(zip, 0, &whole);
  for (const Outcome* o : {&pieces, &whole}) {
    const auto& s = o->sink;
    CHECK(s.broken.empty());
    if (!o->state) {
      CHECK(s.aborted && !s.finished);
    } else if (*o->state == State::finished) {
      CHECK(s.finished && !s.aborted);
      std::int64_t total = 0;
      for (const auto& [path, bytes] : s.files) total += static_cast<std::int64_t>(bytes.size());
      CHECK(total == o->fileBytes);
    } else if (*o->state == State::foreign) {
      CHECK(s.log.empty());
    } else {
      // Stopped short: the caller's Abort reached the sink.
      CHECK(s.aborted);
    }
  }
  // Where the pieces end does not change the outcome (inputs stay below the
  // bound on kept bytes).
  CHECK(pieces.state.has_value() == whole.state.has_value());
  if (!pieces.state) {
    CHECK(pieces.state.error().Text() == whole.state.error().Text());
  } else {
    CHECK(*pieces.state == *whole.state);
    CHECK(pieces.sink.files == whole.sink.files);
    CHECK(pieces.sink.log == whole.sink.log);
  }
  return 0;
}
