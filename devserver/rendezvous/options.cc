/*
 * Builds a table of flags whose setters write straight into one local Options, which starts from
 * the defaults of the struct. ParseFlags is given the table, and its error is passed on in place
 * of the options.
 */
#include "devserver/rendezvous/options.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "devserver/common/flags.h"

namespace devrendezvous {

Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  // The setter made here keeps a pointer into o, so it must not be called once ParseOptions has
  // returned.
  auto text = [](std::string* out) {
    return [out](const std::string& v) -> Status {
      *out = v;
      return {};
    };
  };
  auto on = [](bool* out) {
    return [out](const std::string&) -> Status {
      *out = true;
      return {};
    };
  };
  std::vector<devserver::Flag> flags = {
      {"host", true, text(&o.host)},
      {"port", true,
       [&o](const std::string& v) -> Status {
         auto n = devserver::ParseCount(v);
         if (!n) return Fail(n.error());
         // Must come before the cast, which would wrap: 65536 would become 0.
         if (*n > std::numeric_limits<std::uint16_t>::max()) return Fail("port out of range");
         o.port = static_cast<std::uint16_t>(*n);
         return {};
       }},
      {"report", true, text(&o.reportPath)},
      {"welcome-error", true,
       [&o](const std::string& v) -> Status {
         o.welcomeError = v;
         return {};
       }},
      {"no-ack", false, on(&o.noAck)},
      {"wrong-ack-id", false, on(&o.wrongAckId)},
      {"malformed-after-open", false, on(&o.malformedAfterOpen)},
      {"oversize-after-open", false, on(&o.oversizeAfterOpen)},
      {"refuse-add", true,
       [&o](const std::string& v) -> Status {
         o.refuseAdd = v;
         return {};
       }},
      {"allocated-nameplate", true,
       [&o](const std::string& v) -> Status {
         // The false turns off exceptions, so bad text comes back as a discarded value. The text
         // itself is stored, not the parsed value.
         if (nlohmann::json::parse(v, nullptr, false).is_discarded()) return Fail("not JSON");
         o.allocatedNameplate = v;
         return {};
       }},
  };
  if (auto st = devserver::ParseFlags(argc, argv, flags); !st) return Fail(st.error());
  return o;
}

}  // namespace devrendezvous
