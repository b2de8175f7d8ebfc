// The project's local servers as child processes of a test: the rendezvous
// server and the transit relay of devserver/, on 127.0.0.1 with a port the
// system picks, stopped by process id when the object goes away.
#ifndef ZW_TESTING_SERVERS_H_
#define ZW_TESTING_SERVERS_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace testsupport {

class RendezvousServer {
 public:
  // extraArgs: fault switches, e.g. {"--welcome-error", "go away"}.
  explicit RendezvousServer(std::vector<std::string> extraArgs = {});
  const std::string& url() const { return url_; }  // ws://127.0.0.1:PORT/v1
  // What the server saw so far, one JSON object per line (see devserver's
  // README), e.g. {"event":"close","mailbox":"...","mood":"happy"}.
  std::vector<std::string> Report() const;
  pid_t Pid() const { return proc_->Pid(); }

 private:
  std::string reportPath_;
  std::unique_ptr<Process> proc_;
  std::string url_;
};

class TransitRelay {
 public:
  explicit TransitRelay(std::vector<std::string> extraArgs = {});
  const std::string& Address() const { return addr_; }  // 127.0.0.1:PORT
  std::vector<std::string> Report() const;
  pid_t Pid() const { return proc_->Pid(); }

 private:
  std::string reportPath_;
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

// Moves this test process into a private network namespace with lo up and
// the given extra addresses (e.g. "10.99.0.1") on lo, so that sidecars it
// starts can only reach each other. False (with the reason in *why) when
// the namespace cannot be made; the caller then skips the test.
bool EnterPrivateNetwork(const std::vector<std::string>& addresses, std::string* why);

}  // namespace testsupport

#endif  // ZW_TESTING_SERVERS_H_
