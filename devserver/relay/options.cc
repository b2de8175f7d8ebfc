/*
 * Builds the relay's Options by giving ParseFlags a table of setters that write into a local
 * value, which is returned only if every flag was accepted.
 */
#include "devserver/relay/options.h"

#include <limits>

#include "devserver/common/flags.h"

namespace devrelay {

// A backslash before any other character, or at the end, is kept. There is no escape for the
// backslash itself: two backslashes and an n give one backslash and a line feed.
std::string UnescapeLineFeeds(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto count = [](std::optional<std::uint64_t>* out) {
    // The setter copies the pointer, so its target must outlive flags.
    return [out](const std::string& v) -> Status {
      auto n = devserver::ParseCount(v);
      if (!n) return Fail(n.error());
      *out = *n;
      return {};
    };
  };
  std::optional<std::uint64_t> port;
  std::vector<devserver::Flag> flags = {
      {"host", true,
       [&o](const std::string& v) -> Status {
         o.host = v;
         return {};
       }},
      {"port", true, count(&port)},
      {"report", true,
       [&o](const std::string& v) -> Status {
         o.reportPath = v;
         return {};
       }},
      {"cut-after", true, count(&o.cutAfter)},
      {"flip-offset", true, count(&o.flipOffset)},
      {"answer", true,
       [&o](const std::string& v) -> Status {
         o.answer = UnescapeLineFeeds(v);
         return {};
       }},
  };
  if (auto st = devserver::ParseFlags(argc, argv, flags); !st) return Fail(st.error());
  if (port) {
    // The port is parsed in 64 bits so that 65536 is refused here instead of wrapping to 0.
    if (*port > std::numeric_limits<std::uint16_t>::max()) return Fail("invalid value for --port: out of range");
    o.port = static_cast<std::uint16_t>(*port);
  }
  return o;
}

}  // namespace devrelay
