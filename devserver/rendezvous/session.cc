/*
 * Serves one WebSocket client with two coroutines that share the outbox and an end flag. The
 * reading side parses a record, queues its ack, then acts on it through the hub, which may call
 * back into the session with mailbox messages. Whatever is to be sent is queued, and the writing
 * side drains the queue, sleeping on a timer while it is empty. Either side can end the session
 * and then makes the other stop. A client must bind before its other requests count, and options
 * bend single answers so that tests can provoke client errors.
 */
#include "devserver/rendezvous/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <set>

namespace devrendezvous {
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Largest incoming message. Well above what a client accepts, so that
// tests can make one client's record too big for the other.
constexpr std::size_t kMaxIncoming = 1 << 20;
constexpr std::size_t kOversizeLength = 40000;

double serverTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The string member key of rec, or nothing when it is absent or no string.
const std::string* stringField(const nlohmann::ordered_json& rec, const char* key) {
  // The result points into rec, so it is good only while rec lives unchanged.
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A well-formed "message" record padded to exactly kOversizeLength bytes.
std::string oversizeRecord() {
  nlohmann::ordered_json r = {{"type", "message"}, {"id", "0000"},     {"side", "padding"}, {"phase", "padding"},
                              {"body", ""},        {"server_rx", 0.0}, {"server_tx", 0.0}};
  // With the body still empty, the serialized size is pure overhead, and each '0' adds one byte.
  // An overhead of 110 bytes, say, would give a body of 39890. The result must go straight to
  // enqueue: reply would restamp "server_tx" and change the length.
  r["body"] = std::string(kOversizeLength - devserver::JsonText(r).size(), '0');
  return devserver::JsonText(r);
}

}  // namespace

Session::Session(boost::asio::ip::tcp::socket socket, Hub& hub, devserver::Report& report, const Options& options,
                 HolderID id)
    : ws_(std::move(socket)),
      hub_(hub),
      report_(report),
      options_(options),
      id_(id),
      wake_(ws_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

// Holds a reference to itself because the hub is handed a bare pointer by "open". Forget must
// therefore run before that reference goes, and after both loops are done.
async::Task<void> Session::Run() {
  auto self = shared_from_this();
  ws_.set_option(websocket::stream_base::timeout::suggested(boost::beast::role_type::server));
  ws_.read_message_max(kMaxIncoming);
  auto [ec] = co_await ws_.async_accept(async::kUseTuple);
  if (ec) co_return;
  ws_.text(true);

  nlohmann::ordered_json welcome = {{"motd", "zelk-wormhole development server: for local tests only"},
                                    {"current_cli_version", ""},
                                    {"error", options_.welcomeError.value_or("")}};
  // Queued before welcomed_ is set, or noAck would drop the welcome too.
  enqueue(devserver::JsonText({{"type", "welcome"}, {"welcome", welcome}, {"server_tx", serverTime()}}));
  welcomed_ = true;

  co_await (readLoop() && writeLoop());

  hub_.Forget(this);
  report_.Write({{"event", "disconnect"}, {"side", side_.value_or("")}});
}

async::Task<void> Session::readLoop() {
  boost::beast::flat_buffer buf;
  while (!ended_) {
    auto [ec, n] = co_await ws_.async_read(buf, async::kUseTuple);
    if (ec) break;  // closed by the client, lost, or a message above the limit
    handle(boost::beast::buffers_to_string(buf.data()));
    // A read appends to the buffer, so without this the next record would be parsed glued to the
    // last.
    buf.consume(buf.size());
  }
  // Nobody reads what is still queued.
  outbox_.clear();
  // Set before the cancel, so that the woken writer finds an empty outbox and a finished session
  // and leaves. Later deliveries from the hub are dropped by enqueue.
  ended_ = true;
  wake_.cancel();
}

async::Task<void> Session::writeLoop() {
  while (true) {
    if (outbox_.empty()) {
      if (ended_) break;
      // The timer never expires by itself; only a cancel ends the wait. A cancel that comes during
      // a write is not missed, since the outbox and ended_ are looked at again before each wait.
      co_await wake_.async_wait(async::kUseTuple);
      continue;
    }
    // Moved out first: the write needs its bytes until it completes, and the reader may clear the
    // outbox meanwhile.
    std::string text = std::move(outbox_.front());
    outbox_.pop_front();
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text), async::kUseTuple);
    if (ec) {
      // The reader fails on the same broken connection, or is woken by this.
      ended_ = true;
      boost::beast::get_lowest_layer(ws_).close();
      break;
    }
  }
}

void Session::enqueue(std::string text) {
  // Under noAck requests still take effect in the hub and the report; just the answers vanish.
  if (ended_ || (welcomed_ && options_.noAck)) return;
  outbox_.push_back(std::move(text));
  wake_.cancel();
}

void Session::reply(Record r) {
  r["server_tx"] = serverTime();
  enqueue(devserver::JsonText(r));
}

void Session::replyError(const std::string& error, Record orig) {
  report_.Write({{"event", "error"}, {"error", error}});
  reply({{"type", "error"}, {"error", error}, {"orig", std::move(orig)}});
}

void Session::OnMessage(const MailboxMessage& m) {
  reply({{"type", "message"},
         {"id", m.id},
         {"side", m.side},
         {"phase", m.phase},
         {"body", m.body},
         {"server_rx", m.serverRx}});
}

void Session::handle(const std::string& text) {
  Record rec = Record::parse(text, nullptr, /*allow_exceptions=*/false);
  if (rec.is_discarded() || !rec.is_object()) return replyError("not a JSON object", text);
  const std::string* type = stringField(rec, "type");
  if (type == nullptr) return replyError("missing \"type\"", rec);
  const std::string* id = stringField(rec, "id");
  if (id == nullptr) return replyError("missing \"id\"", rec);

  std::string ackID = *id;
  // Differs from the real id in every case: "0001" is acked as "ffff", and "ffff" as "0000".
  if (options_.wrongAckId) ackID = ackID == "ffff" ? "0000" : "ffff";
  // The ack is queued before the request is checked further, so a refused request gets an ack and
  // then an error. A record without a string type or id gets the error alone.
  reply({{"type", "ack"}, {"id", ackID}});
  dispatch(*type, rec);
}

void Session::dispatch(const std::string& type, const Record& rec) {
  // Every field a record needs, checked before anything changes.
  auto need = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (stringField(rec, k) == nullptr) {
        replyError(type + " needs a string \"" + k + "\"", rec);
        return false;
      }
    }
    return true;
  };
  // Dereferences unchecked, so need must have passed for the same key.
  auto field = [&](const char* k) { return *stringField(rec, k); };

  if (type == "bind") {
    if (!need({"side", "appid"})) return;
    if (appid_) return replyError("already bound", rec);
    side_ = field("side");
    appid_ = field("appid");
    report_.Write({{"event", "bind"}, {"side", *side_}, {"appid", *appid_}});
    return;
  }
  static const std::set<std::string> kKnown = {"allocate", "claim", "release", "open", "add", "close"};
  // Tested before the binding, so an unknown type is reported as such even from an unbound client.
  if (!kKnown.contains(type)) return replyError("unknown type \"" + type + "\"", rec);
  if (!appid_) return replyError("must bind first", rec);

  if (type == "allocate") {
    std::string np = hub_.Allocate(*appid_, id_, *side_);
    report_.Write({{"event", "allocate"}, {"side", *side_}, {"nameplate", np}});
    if (options_.allocatedNameplate) {
      // The option's text is parsed as JSON, so 7 reaches the client as a number, while the report
      // keeps the nameplate the hub allocated.
      reply({{"type", "allocated"}, {"nameplate", Record::parse(*options_.allocatedNameplate)}});
      return;
    }
    reply({{"type", "allocated"}, {"nameplate", np}});
  } else if (type == "claim") {
    if (!need({"nameplate"})) return;
    // A nameplate is for two sides: a third is turned away.
    auto mb = hub_.Claim(*appid_, field("nameplate"), id_, *side_);
    if (!mb) return replyError("crowded", rec);
    report_.Write({{"event", "claim"}, {"side", *side_}, {"nameplate", field("nameplate")}, {"mailbox", *mb}});
    reply({{"type", "claimed"}, {"mailbox", *mb}});
  } else if (type == "release") {
    if (!need({"nameplate"})) return;
    hub_.Release(*appid_, field("nameplate"), id_);
    report_.Write({{"event", "release"}, {"side", *side_}, {"nameplate", field("nameplate")}});
    reply({{"type", "released"}});
  } else if (type == "open") {
    if (!need({"mailbox"})) return;
    if (mailbox_) return replyError("a mailbox is already open", rec);
    mailbox_ = field("mailbox");
    report_.Write({{"event", "open"}, {"side", *side_}, {"mailbox", *mailbox_}});
    // Both bad records are queued before the hub learns of this listener, so they precede the
    // mailbox's messages.
    if (options_.malformedAfterOpen) enqueue("this is not JSON");
    if (options_.oversizeAfterOpen) enqueue(oversizeRecord());
    hub_.Open(*appid_, *mailbox_, this);
  } else if (type == "add") {
    if (!need({"phase", "body"})) return;
    if (!mailbox_) return replyError("no mailbox is open", rec);
    // An unset option equals no phase, so nothing is refused by default.
    if (options_.refuseAdd == field("phase")) return replyError("refused", rec);
    report_.Write({{"event", "add"}, {"side", *side_}, {"phase", field("phase")}});
    // The id was checked in handle. The time stored here is the receipt time; reply stamps the
    // sending time at each delivery.
    hub_.Add(*appid_, *mailbox_, {rec["id"], *side_, field("phase"), field("body"), serverTime()});
  } else if (type == "close") {
    if (!need({"mailbox", "mood"})) return;
    report_.Write({{"event", "close"}, {"side", *side_}, {"mailbox", field("mailbox")}, {"mood", field("mood")}});
    hub_.Close(*appid_, field("mailbox"), this);
    // Closing "b" while "a" is open leaves "a" open here; closing "a" lets the client open
    // another.
    if (mailbox_ == field("mailbox")) mailbox_.reset();
    reply({{"type", "closed"}});
  }
}

}  // namespace devrendezvous
