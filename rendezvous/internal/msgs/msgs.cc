#include "rendezvous/internal/msgs/msgs.h"

#include "internal/json/object_reader.h"

#include <cstring>

namespace rendezvous::msgs {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- writing --------------------------------------------------------------

// Opens "{Type:... ID:..." for describe(); callers add fields and "}".
std::string describeHead(const std::string& type, const std::string& id) { return "{Type:" + type + " ID:" + id; }

// ---- reading --------------------------------------------------------------

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

std::unexpected<Error> wrongType(const char* key, const char* want, const json& got) {
  return fail(std::string("cannot read ") + kindOf(got) + " as " + want + " for key \"" + key + "\"");
}

// Parses one whole message as a JSON object. A top-level null reads as an
// empty object, so every field stays empty.
[[nodiscard]] Result<json> parseObject(std::string_view raw) {
  auto v = jsonread::parseObject(raw, jsonread::NullReads::asEmptyObject);
  if (v) return std::move(*v);
  if (!v.error().syntax.empty()) return fail(v.error().syntax);
  return fail(std::string("cannot read ") + kindOf(v.error().value) + " as a record");
}

// Reads obj[key] into out when it is present and not null.
[[nodiscard]] Status readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

[[nodiscard]] Status readNumber(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return wrongType(key, "number", *it);
  out = it->get<double>();
  return {};
}

// Applies every reader in order; the first failure wins.
template <class... S>
[[nodiscard]] Status all(S&&... steps) {
  Status r;
  ((r = r ? steps() : r), ...);
  return r;
}

}  // namespace

// ---- client to server -----------------------------------------------------

ojson Bind::toJSON() const {
  return ojson{{"type", Type},
               {"id", ID},
               {"side", Side},
               {"appid", AppID},
               {"client_version", ojson::array({ClientVersion[0], ClientVersion[1]})}};
}
std::string Bind::describe() const {
  return describeHead(Type, ID) + " Side:" + Side + " AppID:" + AppID + " ClientVersion:[" + ClientVersion[0] + " " +
         ClientVersion[1] + "]}";
}

ojson Allocate::toJSON() const { return ojson{{"type", Type}, {"id", ID}}; }
std::string Allocate::describe() const { return describeHead(Type, ID) + "}"; }

ojson Claim::toJSON() const { return ojson{{"type", Type}, {"id", ID}, {"nameplate", Nameplate}}; }
std::string Claim::describe() const { return describeHead(Type, ID) + " Nameplate:" + Nameplate + "}"; }

ojson Open::toJSON() const { return ojson{{"type", Type}, {"id", ID}, {"mailbox", Mailbox}}; }
std::string Open::describe() const { return describeHead(Type, ID) + " Mailbox:" + Mailbox + "}"; }

ojson Add::toJSON() const { return ojson{{"type", Type}, {"id", ID}, {"phase", Phase}, {"body", Body}}; }
std::string Add::describe() const { return describeHead(Type, ID) + " Phase:" + Phase + " Body:" + Body + "}"; }

ojson Release::toJSON() const { return ojson{{"type", Type}, {"id", ID}, {"nameplate", Nameplate}}; }
std::string Release::describe() const { return describeHead(Type, ID) + " Nameplate:" + Nameplate + "}"; }

ojson Close::toJSON() const { return ojson{{"type", Type}, {"id", ID}, {"mailbox", Mailbox}, {"mood", Mood}}; }
std::string Close::describe() const { return describeHead(Type, ID) + " Mailbox:" + Mailbox + " Mood:" + Mood + "}"; }

// ---- server to client -----------------------------------------------------

Result<Welcome> Welcome::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  msgs::Welcome r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); },
          [&]() -> Status {
            auto it = obj->find("welcome");
            if (it == obj->end() || it->is_null()) return {};
            if (!it->is_object()) return wrongType("welcome", "object", *it);
            return all([&] { return readString(*it, "motd", r.Welcome.MOTD); },
                       [&] { return readString(*it, "current_cli_version", r.Welcome.CurrentCLIVersion); },
                       [&] { return readString(*it, "error", r.Welcome.Error); });
          });
  if (!st) return fail(st.error());
  return r;
}

Result<Ack> Ack::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  Ack r;
  auto st = all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "id", r.ID); },
                [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<AllocatedResp> AllocatedResp::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  AllocatedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "nameplate", r.Nameplate); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<ClaimedResp> ClaimedResp::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  ClaimedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "mailbox", r.Mailbox); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<ReleasedResp> ReleasedResp::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  ReleasedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<ClosedResp> ClosedResp::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  ClosedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<Message> Message::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  Message r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "id", r.ID); },
          [&] { return readString(*obj, "side", r.Side); }, [&] { return readString(*obj, "phase", r.Phase); },
          [&] { return readString(*obj, "body", r.Body); }, [&] { return readNumber(*obj, "server_rx", r.ServerRX); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  return r;
}

Result<ErrorResp> ErrorResp::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  ErrorResp r;
  auto st = all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "error", r.Error); },
                [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return fail(st.error());
  if (auto orig = obj->find("orig"); orig != obj->end() && orig->is_object()) {
    if (auto id = orig->find("id"); id != orig->end() && id->is_string()) r.OrigID = id->get<std::string>();
  }
  return r;
}

Result<GenericServerMsg> GenericServerMsg::decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return fail(obj.error());
  GenericServerMsg r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); },
          [&] { return readString(*obj, "id", r.ID); }, [&] { return readString(*obj, "error", r.Error); });
  if (!st) return fail(st.error());
  return r;
}

}  // namespace rendezvous::msgs
