#include "sidecars/zelk-wormhole/commands.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "internal/async/context.h"
#include "internal/encoding/quote.h"
#include "internal/encoding/utf8.h"
#include "internal/files/os_file.h"
#include "landing/disk_worker.h"
#include "landing/leftovers.h"
#include "rendezvous/websocket_url.h"
#include "sidecars/zelk-wormhole/deliver_text.h"
#include "sidecars/zelk-wormhole/event.h"
#include "sidecars/zelk-wormhole/free_space.h"
#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/kept_partial.h"
#include "sidecars/zelk-wormhole/offer_policy.h"
#include "sidecars/zelk-wormhole/paths.h"
#include "sidecars/zelk-wormhole/phase_events.h"
#include "sidecars/zelk-wormhole/save_file.h"
#include "sidecars/zelk-wormhole/save_offer.h"
#include "sidecars/zelk-wormhole/send_result.h"
#include "sidecars/zelk-wormhole/stdin_reader.h"
#include "wormhole/directory/directory_source.h"
#include "wormhole/incoming_message.h"
#include "wormhole/read_seeker.h"

namespace sidecar {

namespace {

using namespace std::chrono_literals;

// --message-stdin reads at most this much: far more than any text that
// fits the mailbox, which SendText checks before a code is allocated.
constexpr std::size_t kStdinMessageMax = std::size_t{64} << 10;

// Parses the flags and takes --events, also after a parse failure (when it
// came before the rejected flag, that failure's line carries its kind).
[[nodiscard]] Status parseFlags(flags::FlagSet& fs, std::vector<std::string> args, const CommonValues& common) {
  auto parsed = fs.Parse(std::move(args));
  const std::string& level = *common.events;
  if (level == "extended") CurrentRun().extended = true;
  if (!parsed) return parsed;
  if (level != "basic" && level != "extended") {
    return Fail("invalid value " + encoding::Quote(level) + " for flag -events: basic or extended", ErrorKind::usage);
  }
  return {};
}

// An argument left after the flags ends them, so every flag after it would
// go unread (a boolean given a value without "=", "--extract true", drops
// the limits and servers that follow): the run is refused instead. Checked
// after the command's required flag, whose message comes first.
[[nodiscard]] Status checkNoArguments(const flags::FlagSet& fs) {
  if (fs.Args().empty()) return {};
  return Fail("unexpected argument " + encoding::Quote(fs.Args().front()) + ": the flags after it would be ignored",
              ErrorKind::usage);
}

// The server flags, refused before anything connects. An empty --appid,
// --rendezvous or --transit is refused by every command: it is never what
// a host means (a variable that happens to be empty), and the default it
// would fall back on is the public server. A malformed --rendezvous is
// refused by every command, a malformed --transit by send-file alone
// (`ownRelay`): the receiving commands use the sender's relay and
// send-text none, so a --transit they never use does not fail them.
[[nodiscard]] Status checkServerFlags(const CommonValues& common, bool ownRelay) {
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"appid", common.appid},
                                    {"rendezvous", common.rendezvous},
                                    {"transit", common.transit}}) {
    if (value->empty()) return Fail(std::string(name) + " must not be empty", ErrorKind::usage);
  }
  wormhole::Client c;
  c.RendezvousURL = *common.rendezvous;
  if (auto url = rendezvous::ParseUrl(c.url()); !url) {
    return Fail("invalid RendezvousURL: " + url.error().Text(), ErrorKind::usage);
  }
  if (!ownRelay || *common.directOnly) return {};
  c.TransitRelayAddress = *common.transit;
  if (auto relay = c.validateRelayAddr(); !relay) {
    return Fail("invalid TransitRelayAddress: " + relay.error().Text(), ErrorKind::usage);
  }
  return {};
}

// What every command makes the same way once its flags are parsed and its
// required flag checked: the run's deadline (--timeout from this moment,
// a child of the run's context) and the settings record. The deadline is
// cancelled when the object goes, on every way out of the command.
class RunParts {
 public:
  RunParts(const async::Context& run, const CommonValues& common)
      : deadline_(run.WithTimeout(*common.timeout)),
        client_(client(*common.appid, *common.rendezvous, *common.transit, *common.directOnly)) {
    // Without --events extended no callback is set, and the flows call
    // none.
    if (CurrentRun().extended) client_.OnPhase = [](wormhole::Phase p, std::string_view via) { EmitPhase(p, via); };
  }
  ~RunParts() { deadline_.second(); }
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  [[nodiscard]] const async::Context& Ctx() const { return deadline_.first; }
  [[nodiscard]] const wormhole::Client& Settings() const { return client_; }
  [[nodiscard]] wormhole::Client& Settings() { return client_; }

 private:
  std::pair<async::Context, async::CancelFunc> deadline_;
  wormhole::Client client_;
};

// How a receiving command answers an offer: its policy, and the run's
// deadline for reading the host's answer; with recv --resume, bytes of the
// offer kept in the output directory count as there already.
struct OfferAnswering {
  async::Context ctx;
  OfferPolicy policy;
  bool resume = false;
};

// Writes the "offer" line (with --events extended or --confirm), then
// declines the offer as the policy says, or, with --confirm, waits for the
// host's answer.
async::Task<Status> answerOffer(std::shared_ptr<const OfferAnswering> a, const wormhole::IncomingMessage& m) {
  const bool keeps = a->resume && a->policy.outDir && m.Type != wormhole::TransferType::TransferText;
  const OfferFacts offer{.type = m.Type,
                         .transferBytes = m.TransferBytes64,
                         .fileBytes = m.UncompressedBytes64,
                         .fileCount = m.FileCount,
                         .keptBytes = !keeps ? 0
                                      : a->policy.extract && m.Type == wormhole::TransferType::TransferDirectory
                                          ? KeptTreeBytes(*a->policy.outDir, OfferIdentity(m))
                                          : KeptBytes(*a->policy.outDir, OfferIdentity(m))};
  if (CurrentRun().extended || a->policy.confirm)
    EmitLine(OfferLine(OfferKind(offer.type), m.Name, offer.transferBytes));
  const bool needsRoom = a->policy.outDir && offer.type != wormhole::TransferType::TransferText;
  const auto room = needsRoom ? FreeBytes(*a->policy.outDir) : std::nullopt;
  auto verdict = DecideOffer(a->policy, offer, room);
  if (!verdict) co_return Fail(verdict.error());
  if (*verdict == OfferVerdict::askHost) {
    // The offer's context also ends when the sender gives up meanwhile: the
    // question then ends at once, with the sender's report.
    auto answer = co_await StdinReader::Get().Line(m.ctx ? *m.ctx : a->ctx);
    if (!answer) co_return Fail(answer.error());
    if (!*answer || **answer != "accept") co_return Fail("transfer rejected", ErrorKind::rejected);
  }
  co_return Status{};
}

// --stall-timeout, of the commands that move a file (send-file, recv,
// recv-text).
std::chrono::nanoseconds* stallTimeoutFlag(flags::FlagSet& fs) {
  return fs.Duration("stall-timeout", 0ns,
                     "end a file transfer whose connection moves no data for this long (0: never)");
}

// 0 is no limit; a limit below a second would end transfers that are
// merely waiting a moment for the disk or the network.
[[nodiscard]] Status checkStallTimeout(std::chrono::nanoseconds d) {
  if (d != 0ns && d < 1s) return Fail("stall-timeout must be 0 (no limit) or at least 1s", ErrorKind::usage);
  return {};
}

// The flags of the receiving commands beyond --code.
struct ReceiveValues {
  const flags::FlagSet* set;
  bool* codeStdin;
  std::int64_t* maxBytes;
  bool* confirm;
  std::chrono::nanoseconds* relayAfter;
  std::chrono::nanoseconds* stallTimeout;
};

ReceiveValues receiveFlags(flags::FlagSet& fs) {
  return {
      .set = &fs,
      .codeStdin = fs.Bool("code-stdin", false, "read the code from the first line of standard input"),
      .maxBytes = fs.Int64("max-bytes", 0, "decline offers larger than this many bytes (0: no limit)"),
      .confirm = fs.Bool("confirm", false, "after the offer line, read accept or reject from standard input"),
      .relayAfter = fs.Duration("relay-after", 0ns,
                                "try the sender's relay this long after its direct addresses (not given: only once "
                                "they have failed)"),
      .stallTimeout = stallTimeoutFlag(fs),
  };
}

// The checks of the receiving flags that need no input yet.
[[nodiscard]] Status checkReceiveFlags(const std::string& code, const ReceiveValues& rv) {
  if (*rv.codeStdin && !code.empty()) return Fail("use either -code or -code-stdin", ErrorKind::usage);
  if (!*rv.codeStdin && code.empty()) return Fail("code is required", ErrorKind::usage);
  if (auto st = checkNoArguments(*rv.set); !st) return st;
  if (*rv.maxBytes < 0) return Fail("max-bytes must be 0 or more", ErrorKind::usage);
  if (*rv.relayAfter < 0ns) return Fail("relay-after must be 0 or more", ErrorKind::usage);
  return checkStallTimeout(*rv.stallTimeout);
}

// The code, from --code or from the first line of standard input, checked
// the same way; sets the offer decision on the settings.
async::Task<Result<std::string>> prepareReceive(RunParts& parts, const std::string& code, const ReceiveValues& rv,
                                                bool recvText, std::optional<std::string> outDir, bool extract = false,
                                                bool resume = false) {
  std::string theCode = code;
  if (*rv.codeStdin) {
    auto line = co_await StdinReader::Get().Line(parts.Ctx());
    if (!line) co_return Fail(line.error());
    if (!*line || (*line)->empty()) co_return Fail("code is required", ErrorKind::usage);
    theCode = **line;
  }
  std::shared_ptr<const OfferAnswering> fixed =
      std::make_shared<OfferAnswering>(OfferAnswering{.ctx = parts.Ctx(),
                                                      .policy = {.maxBytes = *rv.maxBytes,
                                                                 .recvText = recvText,
                                                                 .outDir = std::move(outDir),
                                                                 .confirm = *rv.confirm,
                                                                 .extract = extract},
                                                      .resume = resume});
  parts.Settings().OnOffer = [fixed](const wormhole::IncomingMessage& m) { return answerOffer(fixed, m); };
  if (rv.set->Given("relay-after")) parts.Settings().RelayAfter = *rv.relayAfter;
  parts.Settings().StallTimeout = *rv.stallTimeout;
  co_return theCode;
}

}  // namespace

CommonValues commonFlags(flags::FlagSet& fs) {
  return {
      .appid = fs.String("appid", std::string(kDefaultAppID), "wormhole AppID"),
      .rendezvous = fs.String("rendezvous", wormhole::DefaultRendezvousURL, "rendezvous URL"),
      .transit = fs.String("transit", wormhole::DefaultTransitRelayAddress, "transit relay host:port"),
      .directOnly = fs.Bool("direct-only", false, "disable transit relay"),
      .timeout = fs.Duration("timeout", 30min, "operation timeout"),
      .events = fs.String("events", "basic",
                          "event lines: basic, or extended (phase, offer and progress lines, error kinds)"),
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
  auto* messageStdin = fs.Bool("message-stdin", false, "read the message from standard input, all of it");
  if (auto st = parseFlags(fs, std::move(args), common); !st) co_return st;
  if (*messageStdin && !message->empty()) co_return Fail("use either -message or -message-stdin", ErrorKind::usage);
  if (!*messageStdin && message->empty()) co_return Fail("message is required", ErrorKind::usage);
  if (auto st = checkNoArguments(fs); !st) co_return st;
  if (!encoding::IsUtf8(*message)) co_return Fail("message is not UTF-8 text", ErrorKind::usage);
  if (auto st = checkServerFlags(common, false); !st) co_return st;

  RunParts parts(run, common);
  const auto& ctx = parts.Ctx();
  const auto& c = parts.Settings();

  if (*messageStdin) {
    std::string tooLong = "message too long: more than " + std::to_string(kStdinMessageMax) + " bytes of text";
    auto text = co_await StdinReader::Get().All(ctx, kStdinMessageMax, std::move(tooLong));
    if (!text) co_return Fail(text.error());
    if (text->empty()) co_return Fail("message is required", ErrorKind::usage);
    if (!encoding::IsUtf8(*text)) co_return Fail("message is not UTF-8 text", ErrorKind::usage);
    *message = std::move(*text);
  }
  auto handle = co_await c.SendText(ctx, *message);
  if (!handle) co_return Fail(handle.error());
  Emit({.Type = "code", .Code = handle->code});
  EmitPhase(wormhole::Phase::waiting);
  co_return co_await AwaitSendResult(ctx, *handle);
}

async::Task<Status> runSendFile(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("send-file");
  auto common = commonFlags(fs);
  auto* path = fs.String("path", "", "file path");
  auto* stallTimeout = stallTimeoutFlag(fs);
  if (auto st = parseFlags(fs, std::move(args), common); !st) co_return st;
  if (path->empty()) co_return Fail("path is required", ErrorKind::usage);
  if (auto st = checkNoArguments(fs); !st) co_return st;
  if (auto st = checkStallTimeout(*stallTimeout); !st) co_return st;
  if (auto st = checkServerFlags(common, true); !st) co_return st;

  // Opened before the deadline starts, closed after it ends (the source is
  // declared first, so it goes last). A folder goes as a directory offer,
  // its tree listed and its files checked here.
  std::error_code ec;
  std::shared_ptr<wormhole::directory::DirectorySource> folder;
  std::shared_ptr<wormhole::ReadSeeker> source;
  if (std::filesystem::is_directory(FsPath(*path), ec)) {
    auto listed = wormhole::directory::DirectorySource::Open(FsPath(*path));
    if (!listed) co_return Fail(listed.error());
    folder = std::move(*listed);
    source = folder;
    // A host can tell its user what the folder's offer leaves out.
    if (CurrentRun().extended) EmitLine(LeftOutLine(folder->Skipped().links, folder->Skipped().special));
  } else {
    auto opened = wormhole::FileReadSeeker::Open(FsPath(*path));
    if (!opened) co_return Fail(opened.error());
    source = std::move(*opened);
  }

  RunParts parts(run, common);
  const auto& ctx = parts.Ctx();
  auto& c = parts.Settings();
  c.StallTimeout = *stallTimeout;

  std::vector<wormhole::SendOption> options;
  if (CurrentRun().extended) {
    // Progress after every piece sealed and written; the line at the end
    // comes before "acknowledging" (for an empty file too, which has no
    // piece).
    auto size = folder ? Result<std::int64_t>(folder->ZipSize()) : source->Seek(0, wormhole::Whence::end);
    if (!size) co_return Fail(size.error());
    if (auto back = source->Seek(0, wormhole::Whence::start); !back) co_return Fail(back.error());
    auto progress = std::make_shared<ProgressLines>();
    options.push_back(
        wormhole::WithProgress([progress](std::int64_t done, std::int64_t total) { progress->Report(done, total); }));
    c.OnPhase = [progress, total = *size](wormhole::Phase p, std::string_view via) {
      if (p == wormhole::Phase::acknowledging) progress->Finish(total);
      EmitPhase(p, via);
    };
    c.OnResume = [](std::int64_t from, std::int64_t total) { EmitLine(ResumeLine(from, total)); };
  }
  // A folder is offered under its own name, also when --path names it as
  // "." or "photos/".
  const std::string name =
      folder ? BaseName(files::PathText(std::filesystem::absolute(FsPath(*path), ec).lexically_normal()))
             : BaseName(*path);
  Result<wormhole::SendHandle> handle = Fail("send failed");
  if (folder) {
    handle = co_await c.SendDirectory(ctx, name, folder, options);
  } else {
    handle = co_await c.SendFile(ctx, name, source, options);
  }
  if (!handle) co_return Fail(handle.error());
  Emit({.Type = "code", .Code = handle->code, .Name = name, .Path = *path});
  EmitPhase(wormhole::Phase::waiting);
  co_return co_await AwaitSendResult(ctx, *handle);
}

async::Task<Status> runRecvText(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("recv-text");
  auto common = commonFlags(fs);
  auto* code = fs.String("code", "", "wormhole code");
  auto rv = receiveFlags(fs);
  if (auto st = parseFlags(fs, std::move(args), common); !st) co_return st;
  if (auto st = checkReceiveFlags(*code, rv); !st) co_return st;
  if (auto st = checkServerFlags(common, false); !st) co_return st;

  RunParts parts(run, common);
  const auto& ctx = parts.Ctx();
  auto theCode = co_await prepareReceive(parts, *code, rv, true, std::nullopt);
  if (!theCode) co_return Fail(theCode.error());
  const auto& c = parts.Settings();

  auto msg = co_await c.Receive(ctx, *theCode);
  if (!msg) co_return Fail(msg.error());
  // Whatever was offered: a file or directory is received into memory too.
  co_return co_await DeliverText(**msg);
}

async::Task<Status> runRecv(std::vector<std::string> args, async::Context run) {
  flags::FlagSet fs("recv");
  auto common = commonFlags(fs);
  auto* code = fs.String("code", "", "wormhole code");
  auto* out = fs.String("out", ".", "output directory");
  auto* keepBoth =
      fs.Bool("keep-both", false, "never replace an existing file: save as NAME (2).EXT, NAME (3).EXT, ...");
  auto* extract =
      fs.Bool("extract", false,
              "save a directory offer as a folder (its zip extracted), under a free name: NAME, NAME (2), ...");
  auto* resume =
      fs.Bool("resume", false, "keep what arrives of a transfer that fails, and go on from what an earlier run kept");
  auto rv = receiveFlags(fs);
  if (auto st = parseFlags(fs, std::move(args), common); !st) co_return st;
  if (auto st = checkReceiveFlags(*code, rv); !st) co_return st;
  if (auto st = checkServerFlags(common, false); !st) co_return st;

  // What killed runs left in the output folder goes first, on the disk
  // worker, while the peer is met; the temporaries of live runs stay.
  landing::Disk().Post([dir = FsPath(*out)] { (void)landing::RemoveLeftovers(dir); });
  RunParts parts(run, common);
  const auto& ctx = parts.Ctx();
  if (*resume) {
    // The error line says how much is kept, also when nothing is.
    CurrentRun().kept = 0;
    landing::Disk().Post([dir = *out] { RemoveStaleKept(dir, std::chrono::system_clock::now()); });
  }
  auto theCode = co_await prepareReceive(parts, *code, rv, false, *out, *extract, *resume);
  if (!theCode) co_return Fail(theCode.error());
  const auto& c = parts.Settings();

  auto received = co_await c.Receive(ctx, *theCode);
  if (!received) co_return Fail(received.error());
  std::shared_ptr<wormhole::IncomingMessage> msg = *received;
  if (msg->Type == wormhole::TransferType::TransferText) co_return co_await DeliverText(*msg);

  // A file, or a directory's zip stream. The sender hears that it arrived
  // only once it is safe under its final name.
  msg->DeferAcknowledgement = true;
  Result<SavedStream> saved = Fail("save failed");
  if (*extract && msg->Type == wormhole::TransferType::TransferDirectory) {
    saved = co_await SaveFolder(*msg->ctx, *msg, *out, *resume);
  } else if (*resume) {
    saved = co_await SaveOfferKept(*msg->ctx, *msg, *out,
                                   *keepBoth ? landing::ExistingFile::keepBoth : landing::ExistingFile::replace);
  } else {
    saved = co_await SaveOffer(*msg->ctx, *msg, *out,
                               *keepBoth ? landing::ExistingFile::keepBoth : landing::ExistingFile::replace);
  }
  if (!saved) {
    // Whatever the step, the peer is told and the mailbox closed; the
    // temporary file is already gone. A save the peer's end stopped
    // reports the peer's report.
    const Error cause = saved.error();
    co_return Fail(co_await msg->AbortSave(cause));
  }
  // The file is safe: the acknowledgement's own failure only means the
  // sender may not learn it.
  (void)co_await msg->Acknowledge();
  EmitPhase(wormhole::Phase::acknowledging);
  Emit({.Type = "file", .Name = msg->Name, .Path = saved->path, .Bytes = saved->bytes});
  Emit({.Type = "complete"});
  co_return Status{};
}

}  // namespace sidecar
