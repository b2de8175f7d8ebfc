// Reading one outside JSON document that must be an object: the one parser
// behind the rendezvous records, the application messages and the final
// acknowledgement. Each caller turns a problem into its own error text.
#ifndef ZW_INTERNAL_JSON_OBJECT_READER_H_
#define ZW_INTERNAL_JSON_OBJECT_READER_H_

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jsonread {

// Why a text is not one JSON object.
struct ObjectProblem {
  // The parser's message with its "[json.exception...] " tag dropped;
  // empty when the text is valid JSON.
  std::string syntax;
  // The value the text holds when it is valid JSON but not an object.
  nlohmann::json value;
};

// What a top-level null means to the caller.
enum class NullReads { asEmptyObject, asProblem };

// Parses text as one JSON document and returns it when it is an object.
// The whole text must be the document (trailing bytes are a syntax error).
[[nodiscard]] std::expected<nlohmann::json, ObjectProblem> ParseObject(std::string_view text, NullReads null);

// The parser's message of e without the "[json.exception.KIND.N] " tag.
[[nodiscard]] std::string Untagged(const nlohmann::json::exception& e);

}  // namespace jsonread

#endif  // ZW_INTERNAL_JSON_OBJECT_READER_H_
