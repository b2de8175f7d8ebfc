// The set-up the sidecar-to-sidecar tests share: a private network of
// their own, a scratch folder with "in" for what is sent, and a local
// rendezvous server.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_E2E_SCRATCH_FIXTURE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_E2E_SCRATCH_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sidecars/zelk-wormhole/e2e/peers.h"
#include "testing/servers.h"

namespace e2e {

class ScratchFixture : public ::testing::Test {
 protected:
  // Enters a private network with these addresses on lo (none: the sender
  // has no direct hint the receiver can use), then makes the scratch
  // folder (named from `prefix` and the process) and starts the server.
  // Skips the test when no private network can be made: the caller checks
  // IsSkipped().
  void enter(const std::vector<std::string>& addresses, const std::string& prefix,
             std::vector<std::string> serverFlags = {}) {
    std::string why;
    if (!testsupport::EnterPrivateNetwork(addresses, &why)) GTEST_SKIP() << why;
    dir_ = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "in");
    server_ = std::make_unique<testsupport::RendezvousServer>(std::move(serverFlags));
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The flags both sides need (the server, the application, a --timeout of
  // timeout_), then more.
  std::vector<std::string> common(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--rendezvous", server_->url(), "--appid", kAppID, "--timeout", timeout_};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::filesystem::path out() const { return dir_ / "out"; }

  std::string timeout_ = "60s";
  std::filesystem::path dir_;
  std::unique_ptr<testsupport::RendezvousServer> server_;
};

}  // namespace e2e

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_E2E_SCRATCH_FIXTURE_H_
