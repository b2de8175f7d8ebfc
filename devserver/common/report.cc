/*
 * Appends JSON objects to a file as lines; with an empty path file_ stays null and Write returns
 * at once.
 */
#include "devserver/common/report.h"

#include <cerrno>
#include <cstring>

namespace devserver {

Result<Report> Report::Open(const std::string& path) {
  Report r;
  if (path.empty()) return r;
  r.file_.reset(std::fopen(path.c_str(), "a"));
  if (!r.file_) return Fail("open report " + path + ": " + std::strerror(errno));
  return r;
}

void Report::Write(const nlohmann::ordered_json& line) {
  if (!file_) return;
  std::string text = JsonText(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), file_.get());
  std::fflush(file_.get());
}

std::string JsonText(const nlohmann::ordered_json& v) {
  // An indent of -1 puts everything on one line, so Write's line feed is the only one.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace devserver
