// zw-test-peer: a peer for end-to-end tests that drives the transfer client
// in ways the sidecar never does: an empty text, a directory offer, a
// verifier callback, a rejected offer. It prints one JSON object per line.
//
//   zw-test-peer send-text      --rendezvous URL --appid ID --message TEXT [--verify accept|reject]
//   zw-test-peer send-file      --rendezvous URL --appid ID --path FILE --name OFFERED [--transit ADDR]
//   zw-test-peer send-directory --rendezvous URL --appid ID --path ZIP --dirname NAME [--transit ADDR]
//                               [--announce BYTES]   (offer this size, whatever ZIP holds)
//                               [--numbytes N --numfiles N] (the offer's numbers; default
//                               twice the zip's size, and 2)
//   zw-test-peer recv           --rendezvous URL --appid ID --code CODE [--verify accept|reject] [--reject]
//
// send-file and send-directory also take --pause-at BYTES --pause-ms MS:
// once BYTES have been read from the file, the whole process stops for MS
// milliseconds (a slow disk, or a window in which a test acts mid-stream);
// and --hints A,B,...: the direct addresses to advertise, in this order,
// instead of the machine's own (an address that leads nowhere, say).
// send-file --without-resume 1 offers the file as a sender that cannot
// resume does (no resume member).
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "internal/async/context.h"
#include "wormhole/client.h"
#include "wormhole/incoming_message.h"
#include "wormhole/session/app_messages.h"
#include "wormhole/transit/file_transport.h"

namespace {

void print(const nlohmann::ordered_json& j) { std::cout << j.dump() << "\n" << std::flush; }

void printError(const Error& e) { print({{"type", "error"}, {"error", e.Text()}}); }

// A source that stops the process once, after `at` bytes have been read.
class PausingSource : public wormhole::ReadSeeker {
 public:
  PausingSource(std::unique_ptr<wormhole::ReadSeeker> inner, std::int64_t at, int ms)
      : inner_(std::move(inner)), at_(at), ms_(ms) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    if (!paused_ && done_ >= at_) {
      paused_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    }
    if (!paused_) out = out.first(static_cast<std::size_t>(std::min<std::int64_t>(std::ssize(out), at_ - done_)));
    auto n = inner_->Read(out);
    if (n) done_ += static_cast<std::int64_t>(*n);
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t offset, wormhole::Whence whence) override {
    return inner_->Seek(offset, whence);
  }

 private:
  std::unique_ptr<wormhole::ReadSeeker> inner_;
  std::int64_t at_;
  int ms_;
  std::int64_t done_ = 0;
  bool paused_ = false;
};

// The file named by --path, pausing as --pause-at and --pause-ms say.
[[nodiscard]] Result<std::shared_ptr<wormhole::ReadSeeker>> openSource(std::map<std::string, std::string>& a) {
  auto src = wormhole::FileReadSeeker::Open(a["path"]);
  if (!src) return std::unexpected(src.error());
  if (!a.count("pause-at")) return std::shared_ptr<wormhole::ReadSeeker>(std::move(*src));
  return std::shared_ptr<wormhole::ReadSeeker>(
      std::make_shared<PausingSource>(std::move(*src), std::stoll(a["pause-at"]), std::stoi(a["pause-ms"])));
}

async::Task<int> awaitResult(const async::Context& ctx, wormhole::SendHandle h) {
  print({{"type", "code"}, {"code", h.code}});
  auto r = co_await h.result->Receive(ctx);
  if (!r || !r->OK) {
    // The closing steps tell the receiver; they take two seconds at most.
    co_await h.finished->Wait();
    printError(!r ? r.error() : r->Error.value_or(Error("send failed")));
    co_return 1;
  }
  print({{"type", "complete"}});
  co_return 0;
}

async::Task<int> run(std::map<std::string, std::string> a, std::string cmd) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ctx, cancel] = async::Context::Background(ex).WithTimeout(std::chrono::seconds(60));
  wormhole::Client c;
  c.AppID = a["appid"];
  c.RendezvousURL = a["rendezvous"];
  c.TransitRelayAddress = a["transit"];
  if (a.count("hints")) {
    std::vector<std::string> hints;
    std::stringstream list(a["hints"]);
    for (std::string h; std::getline(list, h, ',');) hints.push_back(h);
    wormhole::transit::nonLocalhostAddresses = [hints] { return hints; };
  }
  // Without --transit there is no relay at all: never the public default.
  if (c.TransitRelayAddress.empty()) wormhole::DefaultTransitRelayAddress.clear();
  if (a.count("verify")) {
    bool accept = a["verify"] == "accept";
    c.VerifierOk = [accept](const std::string& v) {
      print({{"type", "verifier"}, {"verifier", v}});
      return accept;
    };
  }
  int rc = 1;
  if (cmd == "send-text") {
    auto h = co_await c.SendText(ctx, a["message"]);
    if (!h) {
      printError(h.error());
    } else {
      rc = co_await awaitResult(ctx, *h);
    }
  } else if (cmd == "send-file") {
    auto src = openSource(a);
    if (!src) {
      printError(src.error());
      co_return 1;
    }
    std::shared_ptr<wormhole::ReadSeeker> source = *src;
    std::vector<wormhole::SendOption> options;
    if (a.count("without-resume")) options.push_back(wormhole::WithoutResume());
    auto h = co_await c.SendFile(ctx, a["name"], source, options);
    if (!h) {
      printError(h.error());
    } else {
      rc = co_await awaitResult(ctx, *h);
    }
  } else if (cmd == "send-directory") {
    auto src = openSource(a);
    if (!src) {
      printError(src.error());
      co_return 1;
    }
    std::shared_ptr<wormhole::ReadSeeker> source = *src;
    auto size = source->Seek(0, wormhole::Whence::end);
    (void)source->Seek(0, wormhole::Whence::start);
    const std::int64_t announced = a.count("announce") ? std::stoll(a["announce"]) : *size;
    wormhole::session::offerMsg offer;
    const std::int64_t numBytes = a.count("numbytes") ? std::stoll(a["numbytes"]) : announced * 2;
    const std::int64_t numFiles = a.count("numfiles") ? std::stoll(a["numfiles"]) : 2;
    offer.Directory = wormhole::session::offerDirectory{a["dirname"], "0755", numBytes, numFiles, announced};
    auto h = co_await c.sendFileDirectory(ctx, offer, source);
    if (!h) {
      printError(h.error());
    } else {
      rc = co_await awaitResult(ctx, *h);
    }
  } else if (cmd == "recv") {
    auto m = co_await c.Receive(ctx, a["code"]);
    if (!m) {
      printError(m.error());
    } else if (a.count("reject")) {
      auto r = co_await (*m)->Reject();
      if (r) {
        print({{"type", "rejected"}, {"name", (*m)->Name}});
        rc = 0;
      } else {
        printError(r.error());
      }
    } else {
      std::string data;
      std::vector<std::uint8_t> buf(65536);
      while (true) {
        auto n = co_await (*m)->Read(buf);
        if (!n) {
          if (n.error() == ErrEOF()) break;
          printError(n.error());
          co_return 1;
        }
        data.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      print({{"type", "received"},
             {"kind", wormhole::String((*m)->Type)},
             {"name", (*m)->Name},
             {"bytes", data.size()},
             {"files", (*m)->FileCount}});
      rc = 0;
    }
  } else {
    printError(Error("unknown command " + cmd));
  }
  cancel();
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::map<std::string, std::string> a;
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) return 2;
    k = k.substr(2);
    if (k == "reject") {
      a[k] = "1";
    } else if (i + 1 < argc) {
      a[k] = argv[++i];
    }
  }
  boost::asio::io_context io;
  int rc = 1;
  std::string command = argv[1];
  boost::asio::co_spawn(io, run(a, command), [&](std::exception_ptr e, int r) {
    rc = e ? 1 : r;
    io.stop();
  });
  io.run();
  return rc;
}
