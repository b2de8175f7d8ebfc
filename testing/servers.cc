/*
 * Launches local servers for tests and isolates the test's network. Each constructor passes a
 * fresh report path and port 0, then blocks until the first output line, which it keeps as the
 * server's address. Report rereads the report file on every call. EnterPrivateNetwork has to run
 * before the servers start, because a child process gets its network namespace from the thread
 * that starts it.
 */
#include "testing/servers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

// Only builds a name and creates no file; the process id and random number keep concurrent tests
// apart.
std::string tempReport(const char* stem) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           (std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()) + ".jsonl");
  return p.string();
}

// A file that cannot be opened gives an empty list, as the first getline fails.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

RendezvousServer::RendezvousServer(std::vector<std::string> extraArgs) : reportPath_(tempReport("zw-rdv")) {
  std::vector<std::string> argv = {BinPath("devserver/rendezvous/zw-rendezvous-server"), "--port", "0", "--report",
                                   reportPath_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<Process>(argv);
  auto line = proc_->ReadLine(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("rendezvous server did not start: " + proc_->StderrText());
  url_ = *line;
}

std::vector<std::string> RendezvousServer::Report() const { return readLines(reportPath_); }

TransitRelay::TransitRelay(std::vector<std::string> extraArgs) : reportPath_(tempReport("zw-relay")) {
  std::vector<std::string> argv = {BinPath("devserver/relay/zw-transit-relay"), "--port", "0", "--report", reportPath_};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = std::make_unique<Process>(argv);
  auto line = proc_->ReadLine(std::chrono::seconds(20));
  if (!line) throw std::runtime_error("transit relay did not start: " + proc_->StderrText());
  addr_ = *line;
}

std::vector<std::string> TransitRelay::Report() const { return readLines(reportPath_); }

bool EnterPrivateNetwork(const std::vector<std::string>& addresses, std::string* why) {
  // Moves the calling thread alone; the ip commands below inherit the new namespace from it, so
  // they leave the host's interfaces untouched.
  if (unshare(CLONE_NEWNET) != 0) {
    *why = "cannot create a private network namespace (unshare -n needs root or user namespaces)";
    return false;
  }
  if (std::system("ip link set lo up") != 0) {
    *why = "cannot bring lo up in the private network namespace";
    return false;
  }
  for (const auto& a : addresses) {
    std::string cmd = "ip addr add " + a + "/32 dev lo";
    if (std::system(cmd.c_str()) != 0) {
      *why = "cannot add " + a + " to lo in the private network namespace";
      return false;
    }
  }
  return true;
}

}  // namespace testsupport
