#include "wormhole/transit/transport_cryptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "internal/async/signal.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/secretbox.h"
#include "testing/key_exchange_vectors.h"
#include "testing/run.h"

namespace wormhole::transit {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// The transit key of every case: 00 01 02 ... 1f.
std::array<std::uint8_t, 32> testKey() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

struct SocketPair {
  Tcp::socket a;
  Tcp::socket b;
};

async::Task<SocketPair> loopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  Tcp::acceptor acc(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  Tcp::socket b = co_await acc.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(a), std::move(b)};
}

async::Task<Bytes> readBytesToEnd(Tcp::socket& s) {
  Bytes out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), async::kUseTuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) co_return out;
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::uint32_t lengthAt(const Bytes& w, std::size_t off) {
  return (std::uint32_t{w[off]} << 24) | (std::uint32_t{w[off + 1]} << 16) | (std::uint32_t{w[off + 2]} << 8) |
         w[off + 3];
}

// A 28-byte record prefix: length L, then the nonce of record n.
Bytes prefix(std::uint32_t length, std::uint8_t n) {
  Bytes p = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  p.resize(28, 0);
  p[27] = n;
  return p;
}

// The wire bytes of msgs written as records by the file sender's cryptor.
async::Task<Bytes> senderWire(std::vector<Bytes> msgs) {
  auto p = co_await loopbackPair();
  transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
  auto write = [&]() -> async::Task<void> {
    for (const auto& m : msgs) {
      auto st = co_await w.writeRecord(m);
      EXPECT_TRUE(st);
    }
    EXPECT_TRUE(w.Close());
  };
  co_return co_await (write() && readBytesToEnd(p.b));
}

// One outcome of readRecord: a plaintext, a sentinel error (compared by
// identity) or an error text.
struct Outcome {
  std::optional<Bytes> plain;
  const Error* sentinel = nullptr;
  std::string errText;
};
Outcome gives(Bytes b) { return {std::move(b), nullptr, {}}; }
Outcome failsWith(const Error& e) { return {std::nullopt, &e, {}}; }
Outcome failsWith(std::string t) { return {std::nullopt, nullptr, std::move(t)}; }

struct RecordCase {
  const char* name;
  std::vector<Bytes> msgs;                      // written by the file sender's cryptor
  std::function<void(Bytes&)> alter;            // changes the wire bytes (may be empty)
  std::function<void(const Bytes&)> checkWire;  // looks at the wire bytes (may be empty)
  std::string_view readLabel;                   // the reader's read label
  std::vector<Outcome> reads;                   // each readRecord in turn
};

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

std::vector<RecordCase> recordCases() {
  const Bytes full = filled(16368, 0xab);
  const std::string_view sender = kSenderRecordKeyLabel;
  return {
      {"RecordsReadBackInOrder",
       {text(""), full, text("hello")},
       {},
       [](const Bytes& w) {
         // Record 0: L = 40, nonce all zero.
         ASSERT_EQ(w.size(), 44u + 16412u + 49u);
         EXPECT_EQ(lengthAt(w, 0), 40u);
         EXPECT_EQ(Bytes(w.begin() + 4, w.begin() + 28), Bytes(24, 0));
         // Record 1: 16,368 bytes give L = 16,408, 16,412 bytes on the
         // wire, and a nonce ending in 01.
         EXPECT_EQ(lengthAt(w, 44), 16408u);
         Bytes n1(24, 0);
         n1[23] = 1;
         EXPECT_EQ(Bytes(w.begin() + 48, w.begin() + 72), n1);
         EXPECT_EQ(lengthAt(w, 44 + 16412), 45u);
       },
       sender,
       {gives(text("")), gives(full), gives(text("hello")), failsWith(ErrEOF())}},
      {"NoRecordAtAllIsCleanEnd", {}, {}, {}, sender, {failsWith(ErrEOF())}},
      {"RecordNumberOneFirstIsOutOfOrder",
       {text("zero"), text("one"), text("two")},
       [](Bytes& w) { w.erase(w.begin(), w.begin() + 44 + 4); },
       {},
       sender,
       {failsWith("received out-of-order record")}},
      {"AlteredBoxFailsToOpen",
       {text("zero"), text("one")},
       [](Bytes& w) { w[28 + 16] ^= 0x01; },
       {},
       sender,
       {failsWith(errDecryptFailed())}},
      {"UncrossedLabelsFailToOpen", {text("zero")}, {}, {}, kReceiverRecordKeyLabel, {failsWith(errDecryptFailed())}},
      {"EndInsidePrefixIsUnexpected",
       {text("zero"), text("one")},
       [](Bytes& w) { w.resize(48 + 10); },
       {},
       sender,
       {gives(text("zero")), failsWith(ErrUnexpectedEOF())}},
      {"EndInsideBoxIsUnexpected",
       {text("zero")},
       [](Bytes& w) { w.pop_back(); },
       {},
       sender,
       {failsWith(ErrUnexpectedEOF())}},
      {"LengthBelowNonceIsRefused",
       {},
       [](Bytes& w) { w = prefix(23, 0); },
       {},
       sender,
       {failsWith("invalid transit record length 23")}},
      // Were these bodies read, the stream's end would give "unexpected EOF".
      {"LengthOverBoundIsRefused",
       {},
       [](Bytes& w) { w = prefix((1u << 20) + 1, 0); },
       {},
       sender,
       {failsWith("invalid transit record length 1048577")}},
      {"LengthOfFourGigabytesIsRefused",
       {},
       [](Bytes& w) { w = prefix(0xFFFFFFFFu, 0); },
       {},
       sender,
       {failsWith("invalid transit record length 4294967295")}},
      {"EmptyBoxFailsToOpen", {}, [](Bytes& w) { w = prefix(24, 0); }, {}, sender, {failsWith(errDecryptFailed())}},
      {"BoxShorterThanTagFailsToOpen",
       {},
       [](Bytes& w) {
         w = prefix(39, 0);
         w.resize(28 + 15, 0x55);
       },
       {},
       sender,
       {failsWith(errDecryptFailed())}},
  };
}

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Writes c.msgs as the file sender, alters the wire bytes and reads them
// back as c says.
void checkRecordCase(const RecordCase& c) {
  testsupport::RunTask([&](asio::io_context&) -> async::Task<bool> {
    Bytes wire = co_await senderWire(c.msgs);
    if (c.checkWire) c.checkWire(wire);
    if (c.alter) c.alter(wire);

    auto p = co_await loopbackPair();
    transportCryptor r(std::move(p.b), testKey(), c.readLabel, kReceiverRecordKeyLabel);
    auto feed = [&]() -> async::Task<void> {
      co_await asio::async_write(p.a, asio::buffer(wire), async::kUseTuple);
      p.a.close();
    };
    auto check = [&]() -> async::Task<void> {
      std::optional<Error> last;
      for (std::size_t i = 0; i < c.reads.size(); ++i) {
        auto got = co_await r.readRecord();
        const Outcome& want = c.reads[i];
        if (want.plain) {
          EXPECT_TRUE(got) << "read " << i << ": " << (got ? "" : got.error().Text());
          if (got) {
            EXPECT_EQ(*got, *want.plain) << "read " << i;
          }
          continue;
        }
        EXPECT_FALSE(got) << "read " << i << " should fail";
        if (got) co_return;
        last = got.error();
        if (want.sentinel) {
          EXPECT_TRUE(got.error() == *want.sentinel) << "read " << i << ": " << got.error().Text();
        } else {
          EXPECT_EQ(got.error().Text(), want.errText) << "read " << i;
        }
      }
      // The first failure is remembered: the very same error again.
      if (last) {
        auto again = co_await r.readRecord();
        EXPECT_TRUE(!again && again.error() == *last);
      }
    };
    co_await (feed() && check());
    co_return true;
  });
}

class RecordLayer : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordLayer, ReadsAsExpected) { checkRecordCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, RecordLayer, testing::ValuesIn(recordCases()),
                         [](const testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

// The largest record a reader takes. Its megabyte stays out of the case
// table, which every start of this test program builds and copies.
TEST(RecordLayerBound, LargestAcceptedRecord) {
  const Bytes largest = filled((std::size_t{1} << 20) - 40, 7);
  checkRecordCase(
      {"LargestAcceptedRecord", {largest}, {}, {}, kSenderRecordKeyLabel, {gives(largest), failsWith(ErrEOF())}});
}

// Records queued with SealRecord and written by one Flush are the same
// bytes as the same records written one by one.
TEST(RecordLayerWrite, QueuedRecordsAreTheSameBytes) {
  const std::vector<Bytes> msgs = {text("zero"), filled(16368, 0x11), text(""), text("three")};
  testsupport::RunTask([&](asio::io_context&) -> async::Task<bool> {
    Bytes oneByOne = co_await senderWire(msgs);
    auto p = co_await loopbackPair();
    transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    auto write = [&]() -> async::Task<void> {
      for (const auto& m : msgs) w.SealRecord(m);
      EXPECT_TRUE(co_await w.Flush());
      EXPECT_TRUE(co_await w.Flush());  // nothing queued: writes nothing
      EXPECT_TRUE(w.Close());
    };
    Bytes queued = co_await (write() && readBytesToEnd(p.b));
    EXPECT_EQ(queued.size(), oneByOne.size());
    EXPECT_TRUE(queued == oneByOne);
    co_return true;
  });
}

// The file sender's first record, under the transit key of the
// known-answer file (computed by an independent implementation): the exact
// bytes on the wire, and a box that opens under the known sender record key.
TEST(RecordLayerWrite, FirstSenderRecordMatchesKnownAnswer) {
  const auto& v = testsupport::KeyExchangeVectors();
  auto keyOf = [&](const char* name) {
    auto b = crypto::HexDecode(v.at(name).get<std::string>()).value();
    std::array<std::uint8_t, 32> k{};
    EXPECT_EQ(b.size(), k.size());
    std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
    return k;
  };
  const auto transitKey = keyOf("transit_key_hex");
  const crypto::Key recordKey(keyOf("sender_record_key_hex"));
  const Bytes hello = text("hello");
  Bytes wire = testsupport::RunTask([&](asio::io_context&) -> async::Task<Bytes> {
    auto p = co_await loopbackPair();
    transportCryptor w(std::move(p.a), transitKey, kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    auto write = [&]() -> async::Task<void> {
      EXPECT_TRUE(co_await w.writeRecord(hello));
      EXPECT_TRUE(w.Close());
    };
    co_return co_await (write() && readBytesToEnd(p.b));
  });
  EXPECT_EQ(crypto::HexEncode(wire), v.at("first_sender_record_hello_hex").get<std::string>());
  ASSERT_EQ(wire.size(), 28u + 16 + hello.size());
  Bytes out;
  EXPECT_TRUE(crypto::Open(out, std::span(wire).subspan(28), crypto::Nonce{}, recordKey));
  EXPECT_EQ(out, hello);
}

// ReadRecordInto opens a record straight into the caller's room when it
// fits, and otherwise in the cryptor's own buffer; the plaintext is right
// either way.
TEST(RecordLayerRead, RecordsOpenIntoTheRoomWhenTheyFit) {
  struct Step {
    std::size_t plain, room;
    bool intoRoom;
  };
  const std::vector<Step> steps = {{5, 16368, true}, {16368, 16368, true}, {16368, 16367, false}, {40, 0, false},
                                   {0, 0, true},     {3000, 2999, false},  {3000, 100000, true}};
  std::vector<Bytes> msgs;
  for (std::size_t i = 0; i < steps.size(); ++i)
    msgs.push_back(filled(steps[i].plain, static_cast<std::uint8_t>(i + 1)));
  testsupport::RunTask([&](asio::io_context&) -> async::Task<bool> {
    Bytes wire = co_await senderWire(msgs);
    auto p = co_await loopbackPair();
    transportCryptor r(std::move(p.b), testKey(), kSenderRecordKeyLabel, kReceiverRecordKeyLabel);
    auto feed = [&]() -> async::Task<void> {
      co_await asio::async_write(p.a, asio::buffer(wire), async::kUseTuple);
      p.a.close();
    };
    auto check = [&]() -> async::Task<void> {
      for (std::size_t i = 0; i < steps.size(); ++i) {
        Bytes room(steps[i].room + 1, 0xee);  // one guard byte past the room
        std::span<std::uint8_t> view(room.data(), steps[i].room);
        auto got = co_await r.ReadRecordInto(view);
        EXPECT_TRUE(got) << "read " << i;
        if (!got) co_return;
        EXPECT_EQ(Bytes(got->begin(), got->end()), msgs[i]) << "read " << i;
        if (!msgs[i].empty()) {
          EXPECT_EQ(got->data() == room.data(), steps[i].intoRoom) << "read " << i;
        }
        EXPECT_EQ(room.back(), 0xee) << "read " << i << " wrote past the room";
      }
      std::span<std::uint8_t> none;
      auto end = co_await r.ReadRecordInto(none);
      EXPECT_TRUE(!end && end.error() == ErrEOF());
    };
    co_await (feed() && check());
    co_return true;
  });
}

#ifndef _WIN32
// The first write failure is final: a stream that lost part of a record
// can carry no further one. Every later writeRecord and Flush returns that
// very error, and nothing more reaches the peer. (POSIX: the test fills
// the path through a second descriptor of the socket.)
TEST(RecordLayerWrite, FirstWriteFailureIsFinal) {
  testsupport::RunTask([](asio::io_context& io) -> async::Task<bool> {
    auto p = co_await loopbackPair();
    // A second descriptor of the writer's socket lets the test fill the
    // path to the peer, which does not read yet.
    int fd = ::dup(p.a.native_handle());
    EXPECT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    std::size_t filler = 0;
    std::vector<char> junk(65536, 'j');
    for (;;) {
      std::size_t round = 0;
      for (ssize_t n; (n = ::write(fd, junk.data(), junk.size())) > 0;) round += static_cast<std::size_t>(n);
      filler += round;
      if (round == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the stack settle
    }
    ::close(fd);

    // The first write is cancelled before a byte can leave.
    asio::cancellation_signal cancel;
    asio::steady_timer t(io, std::chrono::milliseconds(100));
    t.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    const Bytes lost = text("lost"), kept = text("kept");
    auto [ex, first] =
        co_await asio::co_spawn(io, w.writeRecord(lost), asio::bind_cancellation_slot(cancel.slot(), async::kUseTuple));
    EXPECT_FALSE(first);
    if (first) co_return true;
    EXPECT_TRUE(first.error().Text().starts_with("write: ")) << first.error().Text();

    std::vector<char> drain(filler);
    auto [ec1, n1] = co_await asio::async_read(p.b, asio::buffer(drain), async::kUseTuple);
    EXPECT_FALSE(ec1);
    // The path is clear again, yet nothing more is written.
    auto second = co_await w.writeRecord(kept);
    EXPECT_TRUE(!second && second.error() == first.error()) << (second ? "written" : second.error().Text());
    w.SealRecord(kept);
    auto flushed = co_await w.Flush();
    EXPECT_TRUE(!flushed && flushed.error() == first.error());
    auto emptyFlush = co_await w.Flush();
    EXPECT_TRUE(!emptyFlush && emptyFlush.error() == first.error());
    EXPECT_TRUE(w.Close());
    Bytes after = co_await readBytesToEnd(p.b);
    EXPECT_EQ(after.size(), 0u) << "bytes written after the failure";
    co_return true;
  });
}
#endif

// The same when the peer has gone: the write that meets the reset fails,
// and so does every one after it, with that error.
TEST(RecordLayerWrite, WritesAfterThePeerLeftKeepFailing) {
  testsupport::RunTask([](asio::io_context& io) -> async::Task<bool> {
    auto p = co_await loopbackPair();
    transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    p.b.close();
    const Bytes msg = filled(16368, 0x42);
    std::optional<Error> first;
    for (int i = 0; i < 200 && !first; ++i) {
      auto st = co_await w.writeRecord(msg);
      if (!st) first = st.error();
      asio::steady_timer pause(io, std::chrono::milliseconds(5));  // lets the reset arrive
      co_await pause.async_wait(async::kUseTuple);
    }
    EXPECT_TRUE(first.has_value()) << "writes to a closed peer kept succeeding";
    if (!first) co_return true;
    EXPECT_TRUE(first->Text().starts_with("write: ")) << first->Text();
    for (int i = 0; i < 3; ++i) {
      auto again = co_await w.writeRecord(msg);
      EXPECT_TRUE(!again && again.error() == *first) << (again ? "written" : again.error().Text());
    }
    co_return true;
  });
}

// The stall bound (SetStallLimit) of a reader: records that keep coming,
// however long the whole takes, and a pause of the reader's own between
// reads never count; a wait that sees nothing for the limit closes the
// connection and fails with the stall error, kind network, as every later
// read does.
TEST(RecordLayerStall, ReaderEndsAfterAWaitWithoutData) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  testsupport::RunTask([](asio::io_context& io) -> async::Task<bool> {
    auto p = co_await loopbackPair();
    transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    transportCryptor r(std::move(p.b), testKey(), kSenderRecordKeyLabel, kReceiverRecordKeyLabel);
    r.SetStallLimit(400ms);
    auto pause = [&io](std::chrono::milliseconds d) -> async::Task<void> {
      asio::steady_timer t(io, d);
      co_await t.async_wait(async::kUseTuple);
    };
    const Bytes msg = text("record");
    bool closedByReader = false;
    auto writer = [&]() -> async::Task<void> {
      for (int i = 0; i < 10; ++i) {  // a second of records, 100 ms apart
        EXPECT_TRUE(co_await w.writeRecord(msg));
        co_await pause(100ms);
      }
      co_await pause(900ms);  // the reader pauses 800 ms of it: it waits 200 ms
      EXPECT_TRUE(co_await w.writeRecord(msg));
      auto end = co_await w.readRecord();  // ends when the reader closes
      closedByReader = !end && end.error() == ErrEOF();
    };
    auto reader = [&]() -> async::Task<void> {
      for (int i = 0; i < 10; ++i) {
        auto got = co_await r.readRecord();
        EXPECT_TRUE(got) << testsupport::ErrText(got);
      }
      co_await pause(800ms);  // busy elsewhere: not a wait on the connection
      auto late = co_await r.readRecord();
      EXPECT_TRUE(late) << testsupport::ErrText(late);
      const auto start = Clock::now();
      auto stalled = co_await r.readRecord();
      const auto took = Clock::now() - start;
      EXPECT_FALSE(stalled);
      if (stalled) co_return;
      EXPECT_EQ(stalled.error().Text(), "transfer stalled: no data for 400ms");
      EXPECT_EQ(stalled.error().Kind(), ErrorKind::network);
      EXPECT_TRUE(r.Stalled());
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 1000ms);
      auto again = co_await r.readRecord();
      EXPECT_TRUE(!again && again.error() == stalled.error());
    };
    co_await (writer() && reader());
    EXPECT_TRUE(closedByReader);
    co_return true;
  });
}

#ifndef _WIN32
// The same for a writer: a peer that keeps reading, slowly, never stalls
// it; one that stops reading (its buffers full, nothing taken) does after
// the limit, and the write fails with the stall error. (POSIX: the test
// counts on small socket buffers filling, which is the kernel's business.)
TEST(RecordLayerStall, WriterEndsOnceNothingIsTaken) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  testsupport::RunTask([](asio::io_context& io) -> async::Task<bool> {
    auto p = co_await loopbackPair();
    // Small buffers: the path fills after a few records.
    p.a.set_option(asio::socket_base::send_buffer_size(16384));
    p.b.set_option(asio::socket_base::receive_buffer_size(16384));
    transportCryptor w(std::move(p.a), testKey(), kReceiverRecordKeyLabel, kSenderRecordKeyLabel);
    w.SetStallLimit(400ms);
    std::optional<Clock::time_point> stoppedReading;
    async::Signal writerDone(io.get_executor());
    auto peer = [&]() -> async::Task<void> {
      std::vector<std::uint8_t> buf(16384);
      const auto until = Clock::now() + 1500ms;
      while (Clock::now() < until) {  // about 320 KB/s
        auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), async::kUseTuple);
        if (ec) co_return;
        stoppedReading = Clock::now();  // so far, the last read
        asio::steady_timer t(io, 50ms);
        co_await t.async_wait(async::kUseTuple);
      }
      co_await writerDone.Wait();  // reading nothing more
    };
    std::optional<Error> failed;
    std::optional<Clock::time_point> failedAt, lastWritten;
    int written = 0;
    auto writer = [&]() -> async::Task<void> {
      const Bytes msg = filled(16368, 0x42);
      for (;;) {
        auto st = co_await w.writeRecord(msg);
        if (!st) {
          failed = st.error();
          failedAt = Clock::now();
          break;
        }
        ++written;
        lastWritten = Clock::now();
      }
      writerDone.Fire();
    };
    co_await (peer() && writer());
    EXPECT_GT(written, 15);
    EXPECT_TRUE(failed && stoppedReading && lastWritten);
    if (!failed || !stoppedReading || !lastWritten) co_return true;
    EXPECT_EQ(failed->Text(), "transfer stalled: no data for 400ms");
    EXPECT_EQ(failed->Kind(), ErrorKind::network);
    EXPECT_TRUE(w.Stalled());
    // Not before the peer stopped, and not before 400 ms without progress.
    EXPECT_GT(*failedAt, *stoppedReading) << "stalled while the peer was still reading";
    EXPECT_GE(*failedAt - *lastWritten, 400ms);
    EXPECT_LT(*failedAt - *stoppedReading, 1500ms);
    co_return true;
  });
}
#endif

// StillOpen looks, without waiting, at a connection on which nothing more
// is expected: bytes waiting to be read leave it open; the peer's close is
// an unexpected end, its reset a read error, and a read failure already
// seen stays the answer.
TEST(RecordLayer, StillOpenLooksWithoutWaiting) {
  using namespace std::chrono_literals;
  struct {
    const char* name;
    std::function<async::Task<void>(Tcp::socket& peer, transportCryptor& here)> act;
    const Error* sentinel;  // the error by identity, or
    const char* text;       // by text ("*": any error; "" with no sentinel: open)
  } cases[] = {
      {"idle", [](Tcp::socket&, transportCryptor&) -> async::Task<void> { co_return; }, nullptr, ""},
      {"bytes waiting",
       [](Tcp::socket& peer, transportCryptor&) -> async::Task<void> {
         const Bytes stray = text("more");
         co_await asio::async_write(peer, asio::buffer(stray), async::kUseTuple);
       },
       nullptr, ""},
      {"closed by the peer",
       [](Tcp::socket& peer, transportCryptor&) -> async::Task<void> {
         peer.close();
         co_return;
       },
       &ErrUnexpectedEOF(), nullptr},
      {"reset by the peer",
       [](Tcp::socket& peer, transportCryptor&) -> async::Task<void> {
         peer.set_option(asio::socket_base::linger(true, 0));
         peer.close();
         co_return;
       },
#ifdef _WIN32
       // Wine reports the reset as the end of the stream.
       nullptr, "*"},
#else
       nullptr, "read: connection reset by peer"},
#endif
      {"a read that failed before",
       [](Tcp::socket& peer, transportCryptor& here) -> async::Task<void> {
         peer.close();
         auto r = co_await here.readRecord();
         EXPECT_FALSE(r);
       },
       &ErrEOF(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RunTask([&c](asio::io_context& io) -> async::Task<bool> {
      auto p = co_await loopbackPair();
      transportCryptor here(std::move(p.b), testKey(), kSenderRecordKeyLabel, kReceiverRecordKeyLabel);
      co_await c.act(p.a, here);
      asio::steady_timer settle(io, 50ms);  // what the peer did reaches this side
      co_await settle.async_wait(async::kUseTuple);
      auto open = here.StillOpen();
      if (c.sentinel != nullptr) {
        EXPECT_TRUE(!open && open.error() == *c.sentinel) << testsupport::ErrText(open);
      } else if (*c.text != 0) {
        EXPECT_TRUE(!open && (std::string_view(c.text) == "*" || open.error().Text() == c.text))
            << testsupport::ErrText(open);
      } else {
        EXPECT_TRUE(open) << testsupport::ErrText(open);
      }
      co_return true;
    });
  }
}

}  // namespace
}  // namespace wormhole::transit
