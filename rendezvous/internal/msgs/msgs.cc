/*
 * Converts rendezvous records between C++ structs and JSON, in one direction per record. Outgoing
 * records build an ordered JSON object through ToJSON(), which Describe() can render as readable
 * text with the names from kFieldNames. Incoming text goes through a Decode(): parseObject()
 * yields the object, then all() runs one small reader per field, and the first failure becomes the
 * result. The functions share no mutable state, so calls are independent of each other. Decoders
 * don't compare the "type" value with kType; choosing the right decoder is up to the caller.
 */
#include "rendezvous/internal/msgs/msgs.h"

#include "internal/json/object_reader.h"

#include <cstring>

namespace rendezvous::msgs {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- writing --------------------------------------------------------------

// The field name Describe() shows for each key of an outgoing record.
constexpr std::pair<std::string_view, std::string_view> kFieldNames[] = {
    {"type", "Type"},
    {"id", "ID"},
    {"side", "Side"},
    {"appid", "AppID"},
    {"client_version", "ClientVersion"},
    {"nameplate", "Nameplate"},
    {"mailbox", "Mailbox"},
    {"phase", "Phase"},
    {"body", "Body"},
    {"mood", "Mood"},
};

// Scans the table linearly and treats an unlisted key as an internal fault, not as bad input. A
// key newly added to a ToJSON() therefore needs a kFieldNames entry before Describe() can show
// that record.
std::string_view fieldName(std::string_view key) {
  for (const auto& [k, name] : kFieldNames) {
    if (k == key) return name;
  }
  InternalFault("describe: no field name for key " + std::string(key));
}

// A value as Describe() shows it: a string bare, an array of them "[a b]".
void appendValue(std::string& out, const OrderedJson& v) {
  // Whatever isn't a string is walked as an array, so ["skerrow","v1.0.8"] becomes "[skerrow
  // v1.0.8]". Strings are neither quoted nor escaped: the result is for reading, not for parsing
  // back.
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
    return;
  }
  out += '[';
  for (const auto& item : v) {
    // Comparing addresses finds the first element without a counter; it works because item is a
    // reference into v itself. An empty array never reaches front() and gives "[]".
    if (&item != &v.front()) out += ' ';
    appendValue(out, item);
  }
  out += ']';
}

// ---- reading --------------------------------------------------------------

const char* kindOf(const Json& v) {
  // The library's three number types share one word because the error text speaks of JSON types,
  // not of how a number is stored.
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// For {"id":[1]} read as a string the text is: cannot read array as string for key "id".
std::unexpected<Error> wrongType(const char* key, const char* want, const Json& got) {
  return Fail(std::string("cannot read ") + kindOf(got) + " as " + want + " for key \"" + key + "\"");
}

// Parses one whole message as a JSON object. A top-level null reads as an
// empty object, so every field stays empty.
[[nodiscard]] Result<Json> parseObject(std::string_view raw) {
  auto v = jsonread::ParseObject(raw, jsonread::NullReads::asEmptyObject);
  if (v) return std::move(*v);
  // Two failures arrive here. A non-empty syntax text is passed on unchanged; otherwise the text
  // parsed but wasn't an object, so [1] gives "cannot read array as a record".
  if (!v.error().syntax.empty()) return Fail(v.error().syntax);
  return Fail(std::string("cannot read ") + kindOf(v.error().value) + " as a record");
}

// Reads obj[key] into out when it is present and not null.
[[nodiscard]] Status readString(const Json& obj, const char* key, std::string& out) {
  // find() is used because operator[] on a const object requires the key to exist. On absence,
  // null or a wrong type, out keeps its earlier value.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

// Accepts integers and fractions alike and stores a double, so integers beyond 2^53 may be
// rounded. A quoted number such as "1.5" is a string and is refused.
[[nodiscard]] Status readNumber(const Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return wrongType(key, "number", *it);
  out = it->get<double>();
  return {};
}

// Applies every reader in order; the first failure wins.
template <class... S>
[[nodiscard]] Status all(S&&... steps) {
  // Starts as success. The comma fold runs left to right, and once r holds an error the remaining
  // steps are skipped, so with two bad fields the one listed first is reported.
  Status r;
  ((r = r ? steps() : r), ...);
  return r;
}

}  // namespace

// ---- client to server -----------------------------------------------------

OrderedJson Bind::ToJSON() const {
  // A braced list of string-led pairs becomes an object, and ordered_json keeps insertion order,
  // so the order here is the order sent. "type" comes from the Type member, not kType, so the
  // caller has to fill it. array() states outright that the two version strings form an array.
  return OrderedJson{{"type", Type},
                     {"id", ID},
                     {"side", Side},
                     {"appid", AppID},
                     {"client_version", OrderedJson::array({ClientVersion[0], ClientVersion[1]})}};
}

OrderedJson Allocate::ToJSON() const { return OrderedJson{{"type", Type}, {"id", ID}}; }

OrderedJson Claim::ToJSON() const { return OrderedJson{{"type", Type}, {"id", ID}, {"nameplate", Nameplate}}; }

OrderedJson Open::ToJSON() const { return OrderedJson{{"type", Type}, {"id", ID}, {"mailbox", Mailbox}}; }

// Body is written as stored; any hexadecimal encoding has to be done before this call.
OrderedJson Add::ToJSON() const { return OrderedJson{{"type", Type}, {"id", ID}, {"phase", Phase}, {"body", Body}}; }

OrderedJson Release::ToJSON() const { return OrderedJson{{"type", Type}, {"id", ID}, {"nameplate", Nameplate}}; }

OrderedJson Close::ToJSON() const {
  // An empty Mailbox is still written, as "mailbox":"", rather than dropped.
  return OrderedJson{{"type", Type}, {"id", ID}, {"mailbox", Mailbox}, {"mood", Mood}};
}

std::string Describe(const OrderedJson& record) {
  std::string out = "{";
  for (const auto& field : record.items()) {
    // A size above 1 means a field already follows the opening brace. An Allocate with ID 1a2b
    // gives "{Type:allocate ID:1a2b}", with no leading space.
    if (out.size() > 1) out += ' ';
    out += fieldName(field.key());
    out += ':';
    appendValue(out, field.value());
  }
  return out + "}";
}

// ---- server to client -----------------------------------------------------

Result<Welcome> Welcome::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  // Qualified because the member named Welcome hides the struct's own name inside this scope.
  msgs::Welcome r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); },
          [&]() -> Status {
            // The nested object is one step of the outer all(), with its own all() inside, so an
            // inner failure fails the whole decode. Its error names just the inner key, such as
            // "motd".
            auto it = obj->find("welcome");
            if (it == obj->end() || it->is_null()) return {};
            if (!it->is_object()) return wrongType("welcome", "object", *it);
            return all([&] { return readString(*it, "motd", r.Welcome.MOTD); },
                       [&] { return readString(*it, "current_cli_version", r.Welcome.CurrentCLIVersion); },
                       [&] { return readString(*it, "error", r.Welcome.Error); });
          });
  if (!st) return Fail(st.error());
  return r;
}

Result<Ack> Ack::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  Ack r;
  // None of these keys is required: "{}" decodes successfully to an Ack with empty strings and
  // ServerTX 0.
  auto st = all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "id", r.ID); },
                [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<AllocatedResp> AllocatedResp::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  AllocatedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "nameplate", r.Nameplate); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<ClaimedResp> ClaimedResp::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  ClaimedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "mailbox", r.Mailbox); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<ReleasedResp> ReleasedResp::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  ReleasedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<ClosedResp> ClosedResp::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  ClosedResp r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<Message> Message::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  Message r;
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "id", r.ID); },
          [&] { return readString(*obj, "side", r.Side); }, [&] { return readString(*obj, "phase", r.Phase); },
          [&] { return readString(*obj, "body", r.Body); }, [&] { return readNumber(*obj, "server_rx", r.ServerRX); },
          [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  return r;
}

Result<ErrorResp> ErrorResp::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  ErrorResp r;
  auto st = all([&] { return readString(*obj, "type", r.Type); }, [&] { return readString(*obj, "error", r.Error); },
                [&] { return readNumber(*obj, "server_tx", r.ServerTX); });
  if (!st) return Fail(st.error());
  // Runs after the strict fields and cannot fail the decode: {"orig":{"id":7}} simply leaves
  // OrigID empty, while a numeric "error" has already returned an error above.
  if (auto orig = obj->find("orig"); orig != obj->end() && orig->is_object()) {
    if (auto id = orig->find("id"); id != orig->end() && id->is_string()) r.OrigID = id->get<std::string>();
  }
  return r;
}

Result<GenericServerMsg> GenericServerMsg::Decode(std::string_view raw) {
  auto obj = parseObject(raw);
  if (!obj) return Fail(obj.error());
  GenericServerMsg r;
  // "id" and "error" are type-checked here whatever the message type. {"type":"released","id":7}
  // fails in this decoder, though ReleasedResp::Decode would ignore the "id".
  auto st =
      all([&] { return readString(*obj, "type", r.Type); }, [&] { return readNumber(*obj, "server_tx", r.ServerTX); },
          [&] { return readString(*obj, "id", r.ID); }, [&] { return readString(*obj, "error", r.Error); });
  if (!st) return Fail(st.error());
  return r;
}

}  // namespace rendezvous::msgs
