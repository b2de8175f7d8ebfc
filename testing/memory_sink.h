// MemorySink: an EntrySink that keeps what lands in memory, for tests of
// the zip reader, and notes every call that breaks the sink's contract
// (entry_sink.h): a write past a file's size, a file ended short, a call
// after Finish or Abort, a second Finish or Abort, a path begun twice.
#ifndef ZW_TESTING_MEMORY_SINK_H_
#define ZW_TESTING_MEMORY_SINK_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "wormhole/directory/entry_sink.h"

namespace testsupport {

class MemorySink : public wormhole::directory::EntrySink {
 public:
  // The calls, one line each: "folder PATH", "file PATH SIZE", "end PATH",
  // "finish", "abort" (writes are not listed).
  std::vector<std::string> log;
  // Files by path, their bytes; folders by path.
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  bool finished = false;
  bool aborted = false;
  // Breaches of the contract, described.
  std::vector<std::string> broken;
  // The call whose log line (or "write PATH") this is fails with
  // "sink failed: LINE".
  std::string failOn;

  Status BeginFolder(std::string_view path) override {
    if (auto st = call("folder " + std::string(path)); !st) return st;
    if (open_ || !folders.insert(std::string(path)).second || files.contains(std::string(path))) {
      broken.push_back("folder " + std::string(path));
    }
    return {};
  }
  Status BeginFile(std::string_view path, std::uint64_t size) override {
    if (auto st = call("file " + std::string(path) + " " + std::to_string(size)); !st) return st;
    if (open_ || folders.contains(std::string(path)) || !files.try_emplace(std::string(path)).second) {
      broken.push_back("file " + std::string(path));
    }
    open_ = true;
    path_ = path;
    size_ = size;
    return {};
  }
  Status Write(std::span<const std::uint8_t> bytes) override {
    if (closed_ || !open_ || files[path_].size() + bytes.size() > size_) broken.push_back("write " + path_);
    if (failOn == "write " + path_) return Fail("sink failed: write " + path_);
    files[path_].append(bytes.begin(), bytes.end());
    return {};
  }
  Status EndFile() override {
    if (auto st = call("end " + path_); !st) return st;
    if (!open_ || files[path_].size() != size_) broken.push_back("end " + path_);
    open_ = false;
    return {};
  }
  Status Finish() override {
    if (auto st = call("finish"); !st) return st;
    if (open_) broken.push_back("finish with a file open");
    finished = true;
    closed_ = true;
    return {};
  }
  void Abort() override {
    if (closed_) broken.push_back("abort after the end");
    log.push_back("abort");
    aborted = true;
    closed_ = true;
  }

 private:
  Status call(const std::string& line) {
    if (closed_) broken.push_back("after the end: " + line);
    log.push_back(line);
    if (line == failOn) return Fail("sink failed: " + line);
    return {};
  }

  bool open_ = false;
  bool closed_ = false;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace testsupport

#endif  // ZW_TESTING_MEMORY_SINK_H_
