/*
 * Launches the sidecar and its test peer as child processes and turns their stdout, one JSON event
 * per line, into values a test can compare. A test starts a process, takes the code from the
 * sending side with ReadCode to start the receiving side, then calls Finish on each for an
 * Outcome. The remaining helpers make repeatable file contents and snapshot folders for
 * comparison.
 */
#include "sidecars/zelk-wormhole/e2e/peers.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace e2e {

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Keeps the low 8 bits of each draw; mt19937's sequence is fixed by the standard, so a seed
  // gives the same bytes everywhere.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> TreeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      // The slash keeps an empty folder "empty/" distinct from an empty file "empty".
      out[rel + "/"] = "";
    } else {
      out[rel] = ReadFile(e.path());
    }
  }
  return out;
}

std::vector<std::string> Outcome::Types() const {
  std::vector<std::string> t;
  for (const auto& e : events) t.push_back(e.value("type", "?"));
  return t;
}

std::unique_ptr<testsupport::Process> Sidecar(const std::string& command, std::vector<std::string> args) {
  args.insert(args.begin(), {testsupport::BinPath("sidecars/zelk-wormhole/zelk-wormhole"), command});
  return std::make_unique<testsupport::Process>(args);
}

std::unique_ptr<testsupport::Process> TestPeer(const std::string& command, std::vector<std::string> args) {
  args.insert(args.begin(), {testsupport::BinPath("sidecars/zelk-wormhole/e2e/zw-test-peer"), command});
  return std::make_unique<testsupport::Process>(args);
}

std::string ReadCode(testsupport::Process& p) {
  auto line = p.ReadLine(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("no code line; stderr: " + p.StderrText());
  auto j = nlohmann::json::parse(*line);
  // Under "--events extended" a "phase" event comes first, so such runs fail here.
  if (j.value("type", "") != "code") throw std::runtime_error("first line is not a code event: " + *line);
  return j.at("code").get<std::string>();
}

Outcome Finish(testsupport::Process& p, std::chrono::seconds limit) {
  Outcome o;
  o.status = p.Wait(limit);
  o.raw = p.StdoutLines();
  // Without exceptions, a non-JSON line becomes a discarded value, keeping events[i] paired with
  // raw[i].
  for (const auto& l : o.raw) o.events.push_back(nlohmann::json::parse(l, nullptr, false));
  o.stderrText = p.StderrText();
  return o;
}

}  // namespace e2e
