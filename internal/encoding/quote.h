// Text written as a double-quoted literal, in the two forms the program
// writes: JSON strings on event lines, and quoted values in messages (flag
// values in usage and error texts, names in error texts). One table of
// escapes serves both (quote.cc).
#ifndef ZW_INTERNAL_ENCODING_QUOTE_H_
#define ZW_INTERNAL_ENCODING_QUOTE_H_

#include <string>
#include <string_view>

namespace encoding {

enum class TextForm {
  // A JSON string for embedding in HTML-aware readers too: \" \\ \n \r \t,
  // other controls as \u00NN, <, > and & as \u003c, \u003e, \u0026, U+2028
  // and U+2029 as \u2028 and \u2029, every byte outside well-formed UTF-8
  // as \ufffd; all else as it is.
  json,
  // A string literal: \" and \\, the usual single-letter escapes, \xNN for
  // other control and invalid bytes, \uNNNN or \UNNNNNNNN for invisible code
  // points; printable text, non-ASCII included, as it is.
  quoted,
};

// Appends s, in double quotes, in the given form.
void AppendLiteral(std::string& out, std::string_view s, TextForm form);

// s as a quoted literal (TextForm::quoted).
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace encoding

#endif  // ZW_INTERNAL_ENCODING_QUOTE_H_
