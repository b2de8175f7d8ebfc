// The mailbox bound against the records the local rendezvous server really
// sends, and the text check at its boundary.
#include "wormhole/session/mailbox_limit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "internal/crypto/identifiers.h"
#include "rendezvous/websocket.h"
#include "testing/run.h"
#include "testing/servers.h"
#include "wormhole/session/sealed_message.h"

namespace wormhole::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The longest run of c that CheckTextFitsMailbox accepts (0 is accepted;
// 32768 bytes never fit, as the body alone doubles them).
std::size_t longestAccepted(char c) {
  std::size_t lo = 0, hi = kMailboxMessageMax;
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    (CheckTextFitsMailbox(std::string(mid, c)) ? lo : hi) = mid;
  }
  return lo;
}

// One raw WebSocket to the server, bound, with a mailbox open: each Send()
// adds a body and returns the "message" record the server echoes, as text.
// The socket reads at most kMailboxMessageMax bytes, as every client does.
class RawMailbox {
 public:
  async::Task<Status> Open(const async::Context& ctx, std::string url) {
    auto ws = co_await rendezvous::WebSocket::Dial(ctx, url);
    if (!ws) co_return Fail(ws.error());
    ws_ = *ws;
    if (auto w = co_await next(ctx, "welcome"); !w) co_return Fail(w.error());
    json bind = {{"type", "bind"},
                 {"id", crypto::RandHex(2)},
                 {"side", side_},
                 {"appid", "zelk-wormhole.test/limit"},
                 {"client_version", {"t", "1"}}};
    if (auto r = co_await request(ctx, bind, "ack"); !r) co_return Fail(r.error());
    json claim = {{"type", "claim"}, {"id", crypto::RandHex(2)}, {"nameplate", "7"}};
    auto claimed = co_await request(ctx, claim, "claimed");
    if (!claimed) co_return Fail(claimed.error());
    json open = {{"type", "open"}, {"id", crypto::RandHex(2)}, {"mailbox", (*claimed)["mailbox"]}};
    if (auto r = co_await request(ctx, open, "ack"); !r) co_return Fail(r.error());
    co_return Status{};
  }

  async::Task<Result<std::string>> Send(const async::Context& ctx, std::string phase, std::string body) {
    json add = {{"type", "add"}, {"id", crypto::RandHex(2)}, {"phase", phase}, {"body", body}};
    std::string text = add.dump() + "\n";
    if (auto st = co_await ws_->Write(ctx, text); !st) co_return Fail(st.error());
    for (;;) {
      auto raw = co_await ws_->Read(ctx);
      if (!raw) co_return Fail(raw.error());
      if (json::parse(*raw).value("type", "") == "message") co_return std::move(*raw);
    }
  }

  const std::string& Side() const { return side_; }

 private:
  // Writes rec, then returns the first record of type want.
  async::Task<Result<json>> request(const async::Context& ctx, const json& rec, const char* want) {
    std::string text = rec.dump() + "\n";
    if (auto st = co_await ws_->Write(ctx, text); !st) co_return Fail(st.error());
    co_return co_await next(ctx, want);
  }
  async::Task<Result<json>> next(const async::Context& ctx, const char* want) {
    for (;;) {
      auto raw = co_await ws_->Read(ctx);
      if (!raw) co_return Fail(raw.error());
      auto j = json::parse(*raw);
      if (j.value("type", "") == want) co_return j;
    }
  }

  std::shared_ptr<rendezvous::WebSocket> ws_;
  std::string side_ = crypto::RandSideID();
};

// For texts of every kind of character, up to the longest one the check
// accepts: the record the server really sends stays within the bound, and
// the bound exceeds it by no more than the allowance. So an accepted text
// always arrives, and the check refuses no text that would have fitted but
// for the allowance. Kinds: plain ASCII (1 JSON byte each), a control
// character (6: \u0001), a quote (2: \"), an invalid UTF-8 byte (3: the
// replacement character).
TEST(MailboxLimit, BoundHoldsForTheServersRecords) {
  testsupport::RendezvousServer server;
  std::vector<std::string> texts = {"", "hello", std::string(1000, 'x')};
  for (char c : {'x', '\x01', '"', '\xff'}) texts.push_back(std::string(longestAccepted(c), c));

  testsupport::RunTask([&](boost::asio::io_context& io) -> async::Task<bool> {
    auto [ctx, cancel] = async::Context::Background(io.get_executor()).WithTimeout(20s);
    RawMailbox mb;
    if (auto st = co_await mb.Open(ctx, server.url()); !st) {
      ADD_FAILURE() << st.error().Text();
      co_return false;
    }
    std::array<std::uint8_t, 32> key{};
    for (const auto& t : texts) {
      SCOPED_TRACE(testing::Message() << t.size() << " bytes of '" << (t.empty() ? ' ' : t[0]) << "'");
      genericMessage offer;
      offer.Offer.emplace().Message = t;
      const std::string plaintext = ToJSON(offer);
      const std::string body =
          SealMessage({reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()}, key, mb.Side(), "0");
      EXPECT_EQ(body.size(), SealedBodyLength(plaintext.size()));
      auto rec = co_await mb.Send(ctx, "0", body);
      if (!rec) {
        ADD_FAILURE() << "not delivered: " << rec.error().Text();
        continue;
      }
      const std::size_t bound = MailboxRecordBound(plaintext.size(), "0");
      EXPECT_LE(rec->size(), bound) << *rec;
      EXPECT_LE(bound - std::min(bound, rec->size()), kServerEnvelopeAllowance);
      EXPECT_EQ(static_cast<bool>(CheckTextFitsMailbox(t)), bound <= kMailboxMessageMax);
    }
    co_return true;
  });
}

// One byte more than the longest accepted text is refused, with a text
// that names the sizes and the limit.
TEST(MailboxLimit, OneByteMoreIsRefused) {
  const std::regex form(
      R"(message too long: (\d+) bytes of text make a (\d+)-byte mailbox message, the limit is 32768)");
  for (char c : {'x', '\x01', '"', '\xff'}) {
    SCOPED_TRACE(static_cast<int>(c));
    const std::size_t n = longestAccepted(c);
    auto refused = CheckTextFitsMailbox(std::string(n + 1, c));
    ASSERT_FALSE(refused);
    std::smatch m;
    const std::string text = refused.error().Text();
    ASSERT_TRUE(std::regex_match(text, m, form)) << text;
    EXPECT_EQ(std::stoul(m[1].str()), n + 1);
    EXPECT_GT(std::stoul(m[2].str()), kMailboxMessageMax);
  }
  // Escapes count: a control character takes six bytes of JSON, a plain
  // one a single byte.
  EXPECT_LT(longestAccepted('\x01') * 5, longestAccepted('x'));
}

}  // namespace
}  // namespace wormhole::session
