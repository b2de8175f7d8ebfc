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
async::Task<Result<std::string>> readAll(wormhole::IncomingMessage& msg, progressLines* progress) {
  std::string all;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::span<std::uint8_t> view(buf);
  while (true) {
    auto n = co_await msg.Read(view);
    if (!n) {
      if (n.error() == errEOF()) co_return all;
      co_return fail(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (progress) progress->report(static_cast<std::int64_t>(all.size()), msg.TransferBytes64);
  }
}

}  // namespace

async::Task<Status> deliverText(wormhole::IncomingMessage& msg) {
  const bool isText = msg.Type == wormhole::TransferType::TransferText;
  std::optional<progressLines> progress;
  if (currentRun().extended && !isText) progress.emplace();
  auto text = co_await readAll(msg, progress ? &*progress : nullptr);
  if (!text) co_return fail(text.error());
  if (progress) {
    // The last read sent the sender the digest.
    progress->finish(msg.TransferBytes64);
    emitPhase(wormhole::Phase::acknowledging);
  }
  const auto bytes = static_cast<std::int64_t>(text->size());
  emit({.Type = "message", .Message = std::move(*text), .Bytes = bytes});
  emit({.Type = "complete"});
  co_return Status{};
}

}  // namespace sidecar
