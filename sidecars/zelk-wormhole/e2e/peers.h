// Support for end-to-end tests: sidecar and test-peer processes run as a
// host runs them, with their event lines parsed.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_E2E_PEERS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_E2E_PEERS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process.h"

namespace e2e {

inline constexpr const char* kAppID = "test.zelk.app/e2e";

// A finished process: exit status, stdout lines (raw and parsed), stderr.
struct Outcome {
  int status = -1;
  std::vector<std::string> raw;
  std::vector<nlohmann::json> events;
  std::string stderrText;

  // Every event's "type", in order.
  [[nodiscard]] std::vector<std::string> Types() const;
  // The last event (the "error" or "complete" line).
  [[nodiscard]] const nlohmann::json& Last() const {
    static const nlohmann::json kNone = nlohmann::json::object();
    return events.empty() ? kNone : events.back();
  }
};

// n bytes of a fixed pseudo-random sequence chosen by seed.
std::string RandomBytes(std::size_t n, unsigned seed);
// A whole file's bytes (empty when it cannot be read).
std::string ReadFile(const std::filesystem::path& p);
// A tree as a map: relative path ("/" after a folder's) to its bytes.
std::map<std::string, std::string> TreeOf(const std::filesystem::path& root);

// Starts the sidecar with a command word and arguments.
std::unique_ptr<testsupport::Process> Sidecar(const std::string& command, std::vector<std::string> args);
// Starts the test peer.
std::unique_ptr<testsupport::Process> TestPeer(const std::string& command, std::vector<std::string> args);

// Reads the first line, which must be a "code" event, and returns the code.
std::string ReadCode(testsupport::Process& p);
// Waits for the exit and collects everything.
Outcome Finish(testsupport::Process& p, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace e2e

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_E2E_PEERS_H_
