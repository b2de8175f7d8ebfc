// Text quoted for messages: flag values in usage and error texts, names in
// error texts.
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_QUOTE_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_QUOTE_H_

#include <string>
#include <string_view>

namespace flags {

// s as a double-quoted string literal: \" and \\, the usual single-letter
// escapes, \xNN for other control and invalid bytes, \uNNNN for invisible
// code points; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

}  // namespace flags

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_QUOTE_H_
