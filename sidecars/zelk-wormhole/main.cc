// zelk-wormhole: the messenger's transfer sidecar. One run, one command,
// one transfer; event lines on standard output, exit status 0 or 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

#include "sidecars/zelk-wormhole/commands.h"
#include "sidecars/zelk-wormhole/event.h"
#include "sidecars/zelk-wormhole/flags.h"

namespace {

using command = async::Task<Status> (*)(std::vector<std::string>);

// Given an error, writes the "error" line and ends the process with
// status 1; given none, does nothing.
void fatal(const Status& st) {
  if (st) return;
  sidecar::emit({.Type = "error", .Error = st.error().text()});
  std::exit(1);
}

Error surprise(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(std::string("internal error: ") + ex.what());
  } catch (...) {
    return Error("internal error");
  }
}

// Runs one command on a fresh io_context. When the command ends the loop
// stops at once: background work still pending, such as a mailbox close
// after a send's result, is dropped with the io_context rather than
// awaited.
Status runCommand(command run, std::vector<std::string> args) {
  boost::asio::io_context io;
  std::optional<Status> result;
  boost::asio::co_spawn(io, run(std::move(args)), [&](std::exception_ptr e, Status st) {
    result = e ? Status(std::unexpected(surprise(e))) : std::move(st);
    io.stop();
  });
  try {
    io.run();
  } catch (...) {
    return std::unexpected(surprise(std::current_exception()));
  }
  if (!result) return fail("internal error: the command did not finish");
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A host that stops reading must not kill the run with a signal: failed
  // writes of event lines are ignored, and sockets report their errors.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) fatal(fail("expected command: send-text, recv-text, send-file, recv"));

  const std::string word = args.front();
  args.erase(args.begin());
  command run = nullptr;
  if (word == "send-text") {
    run = sidecar::runSendText;
  } else if (word == "recv-text") {
    run = sidecar::runRecvText;
  } else if (word == "send-file") {
    run = sidecar::runSendFile;
  } else if (word == "recv") {
    run = sidecar::runRecv;
  } else {
    fatal(fail("unknown command " + flags::quote(word)));
  }
  fatal(runCommand(run, std::move(args)));
  return 0;
}
