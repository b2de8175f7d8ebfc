// zelk-wormhole: the messenger's transfer sidecar. One run, one command,
// one transfer; event lines on standard output, exit status 0 or 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "internal/async/context.h"
#include "internal/encoding/quote.h"
#include "landing/disk_worker.h"
#include "landing/leftovers.h"
#include "sidecars/zelk-wormhole/commands.h"
#include "sidecars/zelk-wormhole/event.h"
#include "sidecars/zelk-wormhole/host_events.h"
#include "sidecars/zelk-wormhole/platform.h"
#include "version/version.h"

namespace {

using Command = async::Task<Status> (*)(std::vector<std::string>, async::Context);

// Given an error, writes the "error" line and ends the process with
// status 1; given none, does nothing.
void fatal(const Status& st) {
  if (st) return;
  sidecar::EmitError(st.error());
  std::exit(1);
}

[[nodiscard]] Error surprise(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string("internal error: ") + ex.what());
  } catch (...) {
    return Error("internal error");
  }
}

// Handlers from the first moment the program's own code runs: on Linux the
// executable's preinit functions run before any initialiser of the program
// or of the libraries it loads; elsewhere a static initialiser is the
// earliest place.
#ifdef __linux__
using PreinitFunc = void (*)(int, char**, char**);
void catchFromTheStart(int, char**, char**) { sidecar::CatchEarlySignals(); }
__attribute__((section(".preinit_array"), used)) const PreinitFunc kEarlySignals = catchFromTheStart;
#else
[[maybe_unused]] const bool kEarlySignalsCaught = (sidecar::CatchEarlySignals(), true);
#endif

// How long the process waits, at the end of a run, for the disk worker to
// finish the clean-up of what the run leaves (a partial file, a temporary
// folder) before it writes its last line; when the worker is still held up
// by the disk (a sync that takes long), the run's temporaries are removed
// directly, waiting at most kRemoveLimit, as after a second signal. A disk
// that takes longer holds neither the line nor the exit: what is left then
// is removed by the next run into the same folder (landing/leftovers.h).
constexpr std::chrono::milliseconds kSettleLimit{250};
constexpr std::chrono::milliseconds kRemoveLimit{250};

// The run's answer to SIGINT, SIGTERM and SIGHUP (the host's terminal, or
// the host itself, went away). The first cancels the run's context: the
// step in progress ends, the peer is told, the mailbox is closed and the
// command ends with "context canceled". A second one, while that clean-up
// is still going on, ends the process at once (status 1), removing a partly
// received file first (within kRemoveLimit). Signals that came before the run count the same way
// (CatchEarlySignals recorded them); one that comes after it is only
// recorded, and the process ends with its own last line. On Windows the
// console's Ctrl+C, Ctrl+Break and close events count as these signals.
class Interruptions {
 public:
  Interruptions(boost::asio::io_context& io, async::CancelFunc cancelRun)
      : cancelRun_(std::move(cancelRun)), watch_(io, [this] { interrupt(); }) {}

 private:
  void interrupt() {
    if (++count_ == 1) {
      cancelRun_();
      return;
    }
    landing::RemoveTracked(kRemoveLimit);
    sidecar::EmitError(ErrCanceled());
    std::_Exit(1);
  }

  async::CancelFunc cancelRun_;
  int count_ = 0;
  sidecar::InterruptWatch watch_;
};

// Runs one command on a fresh io_context. When the command ends the loop
// stops at once: background work still pending, such as a mailbox close
// after a send's result, is dropped with the io_context rather than
// awaited.
[[nodiscard]] Status runCommand(Command run, std::vector<std::string> args) {
  boost::asio::io_context io;
  auto [runCtx, cancelRun] = async::Context::Background(io.get_executor()).WithCancel();
  Interruptions signals(io, cancelRun);
  // A host that has gone away cancels the run as a signal would.
  sidecar::HostWatch host(io, cancelRun);
  std::optional<Status> result;
  boost::asio::co_spawn(io, run(std::move(args), runCtx), [&](std::exception_ptr e, Status st) {
    result = e ? Status(std::unexpected(surprise(e))) : std::move(st);
    io.stop();
  });
  try {
    io.run();
  } catch (...) {
    return std::unexpected(surprise(std::current_exception()));
  }
  if (!result) return Fail("internal error: the command did not finish");
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A host that stops reading must not kill the run with a signal: failed
  // writes of event lines are ignored, and sockets report their errors.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  sidecar::PrepareStdout();
  std::vector<std::string> args = sidecar::CommandLineArgs(argc, argv);
  if (args.empty()) fatal(Fail("expected command: send-text, recv-text, send-file, recv"));

  const std::string word = args.front();
  args.erase(args.begin());
  Command run = nullptr;
  if (word == "send-text") {
    run = sidecar::runSendText;
  } else if (word == "recv-text") {
    run = sidecar::runRecvText;
  } else if (word == "send-file") {
    run = sidecar::runSendFile;
  } else if (word == "recv") {
    run = sidecar::runRecv;
  } else if (word == "version") {
    sidecar::EmitLine(sidecar::VersionLine(version::AgentVersion));
    return 0;
  } else {
    fatal(Fail("unknown command " + encoding::Quote(word)));
  }
  // The handlers of CatchEarlySignals are still in place: a signal now is
  // only recorded, and the last line is written.
  const Status st = runCommand(run, std::move(args));
  // What the run's failure left on the disk is removed by now.
  if (!landing::SettleDisk(kSettleLimit)) landing::RemoveTracked(kRemoveLimit);
  fatal(st);
  return 0;
}
