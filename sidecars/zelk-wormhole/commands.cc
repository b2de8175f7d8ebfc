#include "sidecars/zelk-wormhole/commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "internal/async/context.h"
#include "sidecars/zelk-wormhole/event.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/save_file.h"
#include "wormhole/closing.h"
#include "wormhole/incoming_message.h"
#include "wormhole/read_seeker.h"

namespace sidecar {

namespace {

using namespace std::chrono_literals;

// What every command makes the same way once its flags are parsed and its
// required flag checked: the run's deadline (--timeout from this moment,
// a child of the run's context) and the settings record. The deadline is
// cancelled when the object goes, on every way out of the command.
class runParts {
 public:
  runParts(const async::Context& run, const commonValues& common)
      : deadline_(run.withTimeout(*common.timeout)),
        client_(client(*common.appid, *common.rendezvous, *common.transit, *common.directOnly)) {}
  ~runParts() { deadline_.second(); }
  runParts(const runParts&) = delete;
  runParts& operator=(const runParts&) = delete;

  [[nodiscard]] const async::Context& ctx() const { return deadline_.first; }
  [[nodiscard]] const wormhole::Client& settings() const { return client_; }

 private:
  std::pair<async::Context, async::CancelFunc> deadline_;
  wormhole::Client client_;
};

// Waits for the one result of a send and reports it. After a failure it
// also waits for the send's closing steps (the peer told, the mailbox
// closed: a few seconds at most), which the end of the process would
// otherwise cut off.
async::Task<Status> awaitSendResult(const async::Context& ctx, const wormhole::SendHandle& handle) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto result = co_await handle.result->receive(ctx);
  Status outcome;
  if (!result) {
    outcome = fail(result.error());
  } else if (result->Error) {
    outcome = fail(*result->Error);
  } else if (!result->OK) {
    outcome = fail("send failed");
  }
  if (outcome) {
    emit({.Type = "complete"});
    co_return outcome;
  }
  boost::asio::steady_timer limit(ctx.executor(), wormhole::kFarewellLimit + 1s);
  (void)co_await (handle.finished->wait() || limit.async_wait(boost::asio::use_awaitable));
  co_return outcome;
}

// Reads msg to its end into memory.
async::Task<Result<std::string>> readAll(wormhole::IncomingMessage& msg) {
  std::string all;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::span<std::uint8_t> view(buf);  // named: g++ 12 mishandles temporaries in co_await calls
  while (true) {
    auto n = co_await msg.Read(view);
    if (!n) {
      if (n.error() == errEOF()) co_return all;
      co_return fail(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The "message" and "complete" lines of a received text (or of a file read
// into memory by recv-text).
async::Task<Status> deliverText(wormhole::IncomingMessage& msg) {
  auto text = co_await readAll(msg);
  if (!text) co_return fail(text.error());
  const auto bytes = static_cast<std::int64_t>(text->size());
  emit({.Type = "message", .Message = std::move(*text), .Bytes = bytes});
  emit({.Type = "complete"});
  co_return Status{};
}

// Where a received file was saved, and how many bytes it holds.
struct savedFile {
  std::string path;
  std::int64_t bytes = 0;
};

// Saves a file or directory offer under the offered name's last element
// inside `out`, accepting the offer with the first read. Names that reduce
// to a directory ("", "..") fail before the offer is accepted.
async::Task<Result<savedFile>> saveOffer(wormhole::IncomingMessage& msg, const std::string& out) {
  if (auto st = makeDirAll(out); !st) co_return fail(st.error());
  savedFile saved{joinPath(out, baseName(msg.Name))};
  readFunc read = [&msg](std::span<std::uint8_t> buf) { return msg.Read(buf); };
  auto bytes = co_await saveStream(saved.path, read);
  if (!bytes) co_return fail(bytes.error());
  saved.bytes = *bytes;
  co_return saved;
}

}  // namespace

commonValues commonFlags(flags::FlagSet& fs) {
  return {
      .appid = fs.String("appid", std::string(defaultAppID), "wormhole AppID"),
      .rendezvous = fs.String("rendezvous", wormhole::DefaultRendezvousURL, "rendezvous URL"),
      .transit = fs.String("transit", wormhole::DefaultTransitRelayAddress, "transit relay host:port"),
      .directOnly = fs.Bool("direct-only", false, "disable transit relay"),
      .timeout = fs.Duration("timeout", 30min, "operation timeout"),
  };
}

wormhole::Client client(const std::string& appid, const std::string& rendezvous, const std::string& transit,
                        bool directOnly) {
  wormhole::Client c;
  c.AppID = appid;
  c.RendezvousURL = rendezvous;
  c.TransitRelayAddress = transit;
  c.PassPhraseComponentLength = 2;
  if (directOnly) {
    c.TransitRelayAddress.clear();
    wormhole::DefaultTransitRelayAddress.clear();
  }
  return c;
}

async::Task<Status> runSendText(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("send-text");
  auto common = commonFlags(fs);
  auto* message = fs.String("message", "", "message body");
  if (auto st = fs.Parse(std::move(args)); !st) co_return st;
  if (message->empty()) co_return fail("message is required");

  runParts parts(run, common);
  const auto& ctx = parts.ctx();
  const auto& c = parts.settings();

  auto handle = co_await c.SendText(ctx, *message);
  if (!handle) co_return fail(handle.error());
  emit({.Type = "code", .Code = handle->code});
  co_return co_await awaitSendResult(ctx, *handle);
}

async::Task<Status> runSendFile(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("send-file");
  auto common = commonFlags(fs);
  auto* path = fs.String("path", "", "file path");
  if (auto st = fs.Parse(std::move(args)); !st) co_return st;
  if (path->empty()) co_return fail("path is required");

  // Opened before the deadline starts, closed after it ends (the source is
  // declared first, so it goes last).
  auto opened = wormhole::FileReadSeeker::Open(fsPath(*path));
  if (!opened) co_return fail(opened.error());
  std::shared_ptr<wormhole::ReadSeeker> source = std::move(*opened);

  runParts parts(run, common);
  const auto& ctx = parts.ctx();
  const auto& c = parts.settings();

  const std::string name = baseName(*path);
  auto handle = co_await c.SendFile(ctx, name, source);
  if (!handle) co_return fail(handle.error());
  emit({.Type = "code", .Code = handle->code, .Name = name, .Path = *path});
  co_return co_await awaitSendResult(ctx, *handle);
}

async::Task<Status> runRecvText(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("recv-text");
  auto common = commonFlags(fs);
  auto* code = fs.String("code", "", "wormhole code");
  if (auto st = fs.Parse(std::move(args)); !st) co_return st;
  if (code->empty()) co_return fail("code is required");

  runParts parts(run, common);
  const auto& ctx = parts.ctx();
  const auto& c = parts.settings();

  auto msg = co_await c.Receive(ctx, *code);
  if (!msg) co_return fail(msg.error());
  // Whatever was offered: a file or directory is received into memory too.
  co_return co_await deliverText(**msg);
}

async::Task<Status> runRecv(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("recv");
  auto common = commonFlags(fs);
  auto* code = fs.String("code", "", "wormhole code");
  auto* out = fs.String("out", ".", "output directory");
  if (auto st = fs.Parse(std::move(args)); !st) co_return st;
  if (code->empty()) co_return fail("code is required");

  runParts parts(run, common);
  const auto& ctx = parts.ctx();
  const auto& c = parts.settings();

  auto received = co_await c.Receive(ctx, *code);
  if (!received) co_return fail(received.error());
  std::shared_ptr<wormhole::IncomingMessage> msg = *received;
  if (msg->Type == wormhole::TransferType::TransferText) co_return co_await deliverText(*msg);

  // A file, or a directory's zip stream. The sender hears that it arrived
  // only once it is safe under its final name.
  msg->DeferAcknowledgement = true;
  auto saved = co_await saveOffer(*msg, *out);
  if (!saved) {
    // Whatever the step, the peer is told and the mailbox closed; the
    // temporary file is already gone.
    const Error why = saved.error();
    co_await msg->Abort(why);
    co_return fail(why);
  }
  // The file is safe: the acknowledgement's own failure only means the
  // sender may not learn it.
  (void)co_await msg->Acknowledge();
  emit({.Type = "file", .Name = msg->Name, .Path = saved->path, .Bytes = saved->bytes});
  emit({.Type = "complete"});
  co_return Status{};
}

}  // namespace sidecar
