/*
 * Drains an incoming message into one string, then reports it to the host as output lines. Nothing
 * is announced until the whole message has been read, so a failed read hands its error to the
 * caller with no "message" or "complete" line, though "progress" lines may already be out.
 */
#include "sidecars/zelk-wormhole/deliver_text.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sidecars/zelk-wormhole/event.h"
#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/phase_events.h"

namespace sidecar {

namespace {

// Reads msg to its end into memory; `progress`, when set, follows it.
async::Task<Result<std::string>> readAll(wormhole::IncomingMessage& msg, ProgressLines* progress) {
  std::string all;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::span<std::uint8_t> view(buf);
  while (true) {
    auto n = co_await msg.Read(view);
    if (!n) {
      // The end of the message arrives as an error value too; it is the one error that means
      // success.
      if (n.error() == ErrEOF()) co_return all;
      co_return Fail(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (progress) progress->Report(static_cast<std::int64_t>(all.size()), msg.TransferBytes64);
  }
}

}  // namespace

async::Task<Status> DeliverText(wormhole::IncomingMessage& msg) {
  const bool isText = msg.Type == wormhole::TransferType::TransferText;
  std::optional<ProgressLines> progress;
  // Left empty for a text, which makes readAll get a null pointer and skip the reports.
  if (CurrentRun().extended && !isText) progress.emplace();
  auto text = co_await readAll(msg, progress ? &*progress : nullptr);
  if (!text) co_return Fail(text.error());
  if (progress) {
    // The last read sent the sender the digest.
    progress->Finish(msg.TransferBytes64);
    EmitPhase(wormhole::Phase::acknowledging);
  }
  // Taken before the next line moves the string away.
  const auto bytes = static_cast<std::int64_t>(text->size());
  Emit({.Type = "message", .Message = std::move(*text), .Bytes = bytes});
  Emit({.Type = "complete"});
  co_return Status{};
}

}  // namespace sidecar
