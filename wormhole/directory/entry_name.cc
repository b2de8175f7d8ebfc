/*
 * Decides whether an entry name can be written, and if not, why. EntryNameProblem checks the name
 * as a whole, then cuts it with NameParts and checks each part, with WindowsPartProblem added when
 * the rules or the platform ask for it. The first problem found is returned, so the order of the
 * checks settles which text a name with several problems gets.
 */
#include "wormhole/directory/entry_name.h"

#include "internal/encoding/utf8.h"

namespace wormhole::directory {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

}  // namespace

std::vector<std::string_view> NameParts(std::string_view name) {
  // Only one final "/" goes: "d/" gives "d", but "d//" gives "d" and "", and that empty part gets
  // the name refused.
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string WindowsPartProblem(std::string_view part) {
  for (const char ch : part) {
    // Unsigned, since where char is signed the bytes of UTF-8 letters would be negative and pass
    // for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return "a control character is not allowed in a Windows file name";
    if (c == ':') return "\":\" would write an alternate data stream on Windows";
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return std::string("\"") + ch + "\" is not allowed in a Windows file name";
    }
  }
  if (!part.empty() && (part.back() == '.' || part.back() == ' ')) {
    if (part != "." && part != "..") return "Windows drops a final \".\" or \" \" from a file name";
  }
  // The device names count up to the first ".", trailing spaces ignored:
  // "nul.txt" and "CON .log" both open the device.
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (const char ch : stem) upper += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  bool device = false;
  for (const auto d : kDevices) device = device || upper == d;
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    // "COM1" leaves "1", a device; "COM10" leaves "10", which is too long to be one.
    const std::string_view digit = std::string_view(upper).substr(3);
    // 1-9, and the superscripts 1, 2 and 3 that Windows counts as well.
    device = device || (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
             digit == "\u00b2" || digit == "\u00b3";
  }
  if (device) return "\"" + std::string(stem) + "\" is a device name on Windows";
  return "";
}

std::string EntryNameProblem(std::string_view name, NameRules rules) {
  if (name.empty()) return "it is empty";
  if (name[0] == '/') return "it is absolute";
  // "a:b.txt" stops here under either rule; "ab:c.txt" gets past and is refused only by the
  // Windows rules.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return "it has a drive or volume prefix";
  }
  for (std::string_view rest = name; !rest.empty();) {
    const auto c = encoding::DecodeUtf8(rest);
    // Stopping here also keeps the loop finite, as removing 0 bytes would never shorten rest.
    if (c.size == 0) return "it is not UTF-8 text";
    // Tested on the decoded rune, because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
    // letters.
    if (c.rune < 0x20 || (c.rune >= 0x7F && c.rune < 0xA0)) return "it has a control character";
    if (c.rune == '\\') return "it has a \"\\\"";
    rest.remove_prefix(c.size);
  }
  const bool windows = kWindows || rules == NameRules::everywhere;
  for (const auto p : NameParts(name)) {
    if (p == "..") return "it has a \"..\" part";
    if (p.empty() || p == ".") return "it has an empty or \".\" part";
    if (windows) {
      if (auto problem = WindowsPartProblem(p); !problem.empty()) return problem;
    }
  }
  return "";
}

}  // namespace wormhole::directory
