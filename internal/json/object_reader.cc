/*
 * Parses a text and returns only objects; other outcomes become an ObjectProblem.
 */
#include "internal/json/object_reader.h"

namespace jsonread {

std::string Untagged(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; a message without the
  // tag stays whole.
  if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != std::string_view::npos)
    what.remove_prefix(at + 2);
  return std::string(what);
}

std::expected<nlohmann::json, ObjectProblem> ParseObject(std::string_view text, NullReads null) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ObjectProblem{Untagged(e), nullptr});
  }
  if (v.is_null() && null == NullReads::asEmptyObject) return nlohmann::json::object();
  // An empty syntax tells callers to look at the value, a null under asProblem included.
  if (!v.is_object()) return std::unexpected(ObjectProblem{"", std::move(v)});
  return v;
}

}  // namespace jsonread
