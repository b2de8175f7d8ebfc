/*
 * Converts the application messages between their structs and JSON text. For writing, ToJSON
 * builds an ordered tree through one helper per record and dumps it. For reading, readRecord
 * parses the text and runs a fill function, which calls the typed read helpers member by member
 * and passes down a dotted path for error messages. A helper that meets a wrong value throws, and
 * readRecord turns that into a failed Result, so a half-filled record is never returned. The
 * functions share no state.
 */
#include "wormhole/session/app_messages.h"

#include "internal/json/object_reader.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace wormhole::session {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// ---- Writing ----

std::string dump(const OrderedJson& j) {
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the write.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A whole-valued priority is written as an integer ("2", not "2.0"), as
// peers write it.
OrderedJson priorityJSON(double p) {
  // The bound is 2^53, below which a whole double converts to an integer exactly. Infinity and NaN
  // must not reach the cast, whose result would be undefined. So 2.0 is written as 2, while 0.5
  // stays a float.
  if (std::isfinite(p) && p == std::trunc(p) && std::fabs(p) < 9007199254740992.0)
    return OrderedJson(static_cast<std::int64_t>(p));
  return OrderedJson(p);
}

// An ordered object keeps its members in the order they are inserted, so the order of these
// assignments is the order in the text.
OrderedJson hintJSON(const transitHintsV1Hint& h) {
  OrderedJson j = OrderedJson::object();
  j["hostname"] = h.Hostname;
  j["port"] = h.Port;
  j["priority"] = priorityJSON(h.Priority);
  j["type"] = h.Type;
  return j;
}

OrderedJson hintsV1JSON(const transitHintsV1& h) {
  OrderedJson j = OrderedJson::object();
  j["hostname"] = h.Hostname;
  j["port"] = h.Port;
  j["priority"] = priorityJSON(h.Priority);
  j["type"] = h.Type;
  // The key is written in both cases. Since readOptList takes null as absent and [] as an empty
  // list, the difference survives a round trip.
  if (h.Hints) {
    OrderedJson list = OrderedJson::array();
    for (const auto& inner : *h.Hints) list.push_back(hintJSON(inner));
    j["hints"] = std::move(list);
  } else {
    j["hints"] = nullptr;
  }
  return j;
}

OrderedJson transitJSON(const transitMsg& t) {
  OrderedJson j = OrderedJson::object();
  if (t.AbilitiesV1) {
    OrderedJson list = OrderedJson::array();
    // The nested braces make an object with one member, such as {"type":"x"}, and not an array of
    // two strings.
    for (const auto& a : *t.AbilitiesV1) list.push_back(OrderedJson{{"type", a.Type}});
    j["abilities-v1"] = std::move(list);
  } else {
    j["abilities-v1"] = nullptr;
  }
  if (t.HintsV1) {
    OrderedJson list = OrderedJson::array();
    for (const auto& h : *t.HintsV1) list.push_back(hintsV1JSON(h));
    j["hints-v1"] = std::move(list);
  } else {
    j["hints-v1"] = nullptr;
  }
  return j;
}

// Writes whichever members are set and does not check that only one of message, directory and file
// is present.
OrderedJson offerJSON(const offerMsg& o) {
  OrderedJson j = OrderedJson::object();
  if (o.Message) j["message"] = *o.Message;
  if (o.Directory) {
    OrderedJson d = OrderedJson::object();
    d["dirname"] = o.Directory->Dirname;
    d["mode"] = o.Directory->Mode;
    d["numbytes"] = o.Directory->NumBytes;
    d["numfiles"] = o.Directory->NumFiles;
    d["zipsize"] = o.Directory->ZipSize;
    j["directory"] = std::move(d);
  }
  if (o.File) {
    OrderedJson f = OrderedJson::object();
    f["filename"] = o.File->FileName;
    f["filesize"] = o.File->FileSize;
    j["file"] = std::move(f);
  }
  // The mere presence of the empty object carries the meaning, so it must be left out when Resume
  // is not set.
  if (o.Resume) j["resume-v1"] = OrderedJson::object();
  return j;
}

// The two acknowledgements are plain strings, so an empty one counts as absent and its key is left
// out.
OrderedJson answerJSON(const answerMsg& a) {
  OrderedJson j = OrderedJson::object();
  if (!a.MessageAck.empty()) j["message_ack"] = a.MessageAck;
  if (!a.FileAck.empty()) j["file_ack"] = a.FileAck;
  if (a.Resume) j["resume-v1"] = OrderedJson{{"offset", a.Resume->Offset}};
  return j;
}

// ---- Reading ----
//
// nlohmann reports type errors as exceptions; the readers below throw their
// own and the public functions turn every one into an Error at this edge.

struct ReadFailure {
  std::string text;
};

// Names the JSON kind for error texts. Numbers also show their value, as in "number 1.5"; null has
// no case of its own and comes out as "value".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

// For a file size given as a string, the text is: json: cannot unmarshal string into field
// "offer.file.filesize" of type int64.
[[noreturn]] void mismatch(const Json& v, const std::string& path, std::string_view want) {
  throw ReadFailure{"json: cannot unmarshal " + describe(v) + " into field \"" + path + "\" of type " +
                    std::string(want)};
}

// The top level has an empty path, so its members get no leading dot: "" and "offer" give "offer",
// then "file" gives "offer.file".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The member key of obj, or null when it is missing or JSON null.
const Json* member(const Json& obj, std::string_view key) {
  // The returned pointer refers into obj, so it is good only while obj lives and is not changed.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null member leaves out as it was, so the default set in the struct stands.
void readString(const Json& obj, std::string_view key, std::string& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) mismatch(*v, join(path, key), "string");
  out = v->get<std::string>();
}

// Unlike readString, this keeps an empty string apart from a missing one: "" sets out to an empty
// text, null leaves it unset.
void readOptString(const Json& obj, std::string_view key, std::optional<std::string>& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return;
  if (!v->is_string()) mismatch(*v, join(path, key), "string");
  out = v->get<std::string>();
}

// Only integer literals fit an integer field: 1.0 and 1e3 are refused, as
// is a value outside the field's range.
template <class I>
void readInt(const Json& obj, std::string_view key, I& out, const std::string& path, std::string_view typeName) {
  const Json* v = member(obj, key);
  if (!v) return;
  // The unsigned case has to come first, because is_number_integer is also true for unsigned
  // values. Read as int64, 9223372036854775808 (2^63) would turn negative; compared as unsigned it
  // exceeds the int64 maximum and is refused.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) mismatch(*v, join(path, key), typeName);
    out = static_cast<I>(u);
  } else if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max()) mismatch(*v, join(path, key), typeName);
    out = static_cast<I>(s);
  } else {
    mismatch(*v, join(path, key), typeName);
  }
}

// A size or count of an offer: an integer from 0 to 2^63-1. A negative
// integer fails with "invalid offer: KEY VALUE out of range" (the receiver
// must never take it as a length); a fraction, an exponent, a value above
// 2^63-1 or a string fails as readInt does.
void readSize(const Json& obj, std::string_view key, std::int64_t& out, const std::string& path) {
  // Only a negative integer is caught here, so that it gets its own message: a filesize of -5
  // gives "invalid offer: filesize -5 out of range". A missing member passes through to readInt,
  // which leaves out unchanged.
  const Json* v = member(obj, key);
  if (v && v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) {
    throw ReadFailure{"invalid offer: " + std::string(key) + " " + v->dump() + " out of range"};
  }
  readInt(obj, key, out, path, "int64");
}

// Takes integers as well as floats, which it must, since priorityJSON writes 2.0 as 2.
void readNumber(const Json& obj, std::string_view key, double& out, const std::string& path) {
  const Json* v = member(obj, key);
  if (!v) return;
  if (!v->is_number()) mismatch(*v, join(path, key), "float64");
  out = v->get<double>();
}

// Reads member key as an object with fill, or leaves out absent.
template <class T, class F>
void readOptObject(const Json& obj, std::string_view key, std::optional<T>& out, const std::string& path,
                   std::string_view typeName, F fill) {
  const Json* v = member(obj, key);
  if (!v) return;
  if (!v->is_object()) mismatch(*v, join(path, key), typeName);
  // Set before fill runs, so an empty object {} still counts as present, with its members at their
  // defaults.
  out.emplace();
  fill(*v, *out, join(path, key));
}

// Reads member key as a list of objects; null elements stay empty records.
template <class T, class F>
void readOptList(const Json& obj, std::string_view key, std::optional<std::vector<T>>& out, const std::string& path,
                 std::string_view typeName, F fill) {
  const Json* v = member(obj, key);
  if (!v) return;
  // Elements share the path of their list, without an index: a bad port in the third entry is
  // reported as "transit.hints-v1.port".
  std::string p = join(path, key);
  if (!v->is_array()) mismatch(*v, p, "[]" + std::string(typeName));
  // Set before the loop so that [] gives a present, empty list.
  out.emplace();
  for (const auto& e : *v) {
    T item{};
    if (!e.is_null()) {
      if (!e.is_object()) mismatch(e, p, typeName);
      fill(e, item, p);
    }
    out->push_back(std::move(item));
  }
}

void fillHint(const Json& j, transitHintsV1Hint& h, const std::string& path) {
  readString(j, "hostname", h.Hostname, path);
  readInt(j, "port", h.Port, path, "int");
  readNumber(j, "priority", h.Priority, path);
  readString(j, "type", h.Type, path);
}

// Reads the same four members as fillHint and then the nested list. The inner entries go to
// fillHint, which looks for no further "hints", so the nesting ends at this depth whatever the
// peer sends.
void fillHintsV1(const Json& j, transitHintsV1& h, const std::string& path) {
  readString(j, "hostname", h.Hostname, path);
  readInt(j, "port", h.Port, path, "int");
  readNumber(j, "priority", h.Priority, path);
  readString(j, "type", h.Type, path);
  readOptList(j, "hints", h.Hints, path, "transitHintsV1Hint", fillHint);
}

void fillTransit(const Json& j, transitMsg& t, const std::string& path) {
  readOptList(j, "abilities-v1", t.AbilitiesV1, path, "transitAbility",
              [](const Json& e, transitAbility& a, const std::string& p) { readString(e, "type", a.Type, p); });
  readOptList(j, "hints-v1", t.HintsV1, path, "transitHintsV1", fillHintsV1);
}

// Sizes and counts go through readSize, so a negative one fails the whole message. Offers with
// none or several of message, directory and file are accepted, and the choice is left to the code
// that uses the record.
void fillOffer(const Json& j, offerMsg& o, const std::string& path) {
  readOptString(j, "message", o.Message, path);
  readOptObject(j, "directory", o.Directory, path, "offerDirectory",
                [](const Json& d, offerDirectory& dir, const std::string& p) {
                  readString(d, "dirname", dir.Dirname, p);
                  readString(d, "mode", dir.Mode, p);
                  readSize(d, "numbytes", dir.NumBytes, p);
                  readSize(d, "numfiles", dir.NumFiles, p);
                  readSize(d, "zipsize", dir.ZipSize, p);
                });
  readOptObject(j, "file", o.File, path, "offerFile", [](const Json& f, offerFile& file, const std::string& p) {
    readString(f, "filename", file.FileName, p);
    readSize(f, "filesize", file.FileSize, p);
  });
  // The value must be an object, though its members are not looked at: {} sets Resume, while true
  // fails as a mismatch.
  readOptObject(j, "resume-v1", o.Resume, path, "ResumeOffer", [](const Json&, ResumeOffer&, const std::string&) {});
}

void fillAnswer(const Json& j, answerMsg& a, const std::string& path) {
  readString(j, "message_ack", a.MessageAck, path);
  readString(j, "file_ack", a.FileAck, path);
  // The offset is checked only for being an int64, as its upper limit depends on the offer.
  // sendFileSteps compares it with the total and refuses values below 1 or above that total.
  readOptObject(
      j, "resume-v1", a.Resume, path, "ResumeAnswer",
      [](const Json& r, ResumeAnswer& ra, const std::string& p) { readInt(r, "offset", ra.Offset, p, "int64"); });
}

// Parses text and checks that it is an object or null (which reads as an
// empty record); then fill reads the members.
template <class T, class F>
[[nodiscard]] Result<T> readRecord(std::string_view text, std::string_view typeName, F fill) {
  auto j = jsonread::ParseObject(text, jsonread::NullReads::asEmptyObject);
  if (!j) {
    // A non-empty syntax text means that the input did not parse. Otherwise the error holds the
    // parsed value of the wrong kind, so [] is reported as an array.
    if (!j.error().syntax.empty()) return Fail("json: " + j.error().syntax);
    return Fail("json: cannot unmarshal " + describe(j.error().value) + " into value of type " + std::string(typeName));
  }
  try {
    // The record is local to the try block, so a throw from fill discards what was read up to
    // then.
    T out{};
    fill(*j, out);
    return out;
  } catch (const ReadFailure& e) {
    return Fail(e.text);
  } catch (const Json::exception& e) {
    return Fail("json: " + jsonread::Untagged(e));
  }
}

}  // namespace

// Writes the members that are set, in this fixed order; a message with none set becomes {}.
// AppVersions has no fields, so it is written as an empty object.
std::string ToJSON(const genericMessage& m) {
  OrderedJson j = OrderedJson::object();
  if (m.Offer) j["offer"] = offerJSON(*m.Offer);
  if (m.Answer) j["answer"] = answerJSON(*m.Answer);
  if (m.Transit) j["transit"] = transitJSON(*m.Transit);
  if (m.AppVersions) j["app_versions"] = OrderedJson::object();
  if (m.Error) j["error"] = *m.Error;
  return dump(j);
}

// The empty path marks the top level, so error texts start at names such as "offer" or "transit".
Result<genericMessage> GenericMessageFromJSON(std::string_view text) {
  return readRecord<genericMessage>(text, "genericMessage", [](const Json& j, genericMessage& m) {
    readOptObject(j, "offer", m.Offer, "", "offerMsg", fillOffer);
    readOptObject(j, "answer", m.Answer, "", "answerMsg", fillAnswer);
    readOptObject(j, "transit", m.Transit, "", "transitMsg", fillTransit);
    readOptObject(j, "app_versions", m.AppVersions, "", "appVersionsMsg",
                  [](const Json&, appVersionsMsg&, const std::string&) {});
    readOptString(j, "error", m.Error, "");
  });
}

std::string ToJSON(const pakeMsg& m) {
  OrderedJson j = OrderedJson::object();
  j["pake_v1"] = m.Body;
  return dump(j);
}

// A missing or null pake_v1 leaves Body empty without an error, and the text is not checked for
// being hexadecimal.
Result<pakeMsg> PakeMsgFromJSON(std::string_view text) {
  return readRecord<pakeMsg>(text, "pakeMsg", [](const Json& j, pakeMsg& m) { readString(j, "pake_v1", m.Body, ""); });
}

// Reads no members, yet still goes through readRecord so that malformed text and values other than
// an object or null fail.
Result<appVersionsMsg> AppVersionsMsgFromJSON(std::string_view text) {
  return readRecord<appVersionsMsg>(text, "appVersionsMsg", [](const Json&, appVersionsMsg&) {});
}

}  // namespace wormhole::session
