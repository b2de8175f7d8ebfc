// Report: the file in which a local server notes what it saw, one compact
// JSON object per line (see devserver/README.md). Tests read it while the
// server runs, so every line is flushed as soon as it is written.
#ifndef ZW_DEVSERVER_COMMON_REPORT_H_
#define ZW_DEVSERVER_COMMON_REPORT_H_

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/errors/error.h"

namespace devserver {

class Report {
 public:
  // Opens path for appending. An empty path gives a report that writes
  // nothing. Fails with "open report %s: %s".
  [[nodiscard]] static Result<Report> Open(const std::string& path);

  Report(Report&&) = default;
  Report& operator=(Report&&) = default;

  // Appends line and flushes. Write failures are ignored: the report is a
  // diagnostic aid and never stops the server.
  void Write(const nlohmann::ordered_json& line);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  Report() = default;
  std::unique_ptr<std::FILE, Closer> file_;
};

// Compact JSON text of v; invalid UTF-8 in strings is replaced rather than
// thrown on, since the servers echo whatever clients send.
std::string JsonText(const nlohmann::ordered_json& v);

}  // namespace devserver

#endif  // ZW_DEVSERVER_COMMON_REPORT_H_
