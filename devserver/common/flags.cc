/*
 * Walks the arguments from left to right, looks each name up in the caller's table and hands the
 * value to that flag's setter. It stops at the first failure, by which time the setters of earlier
 * flags have already run. Setters convert the text themselves, with ParseCount for numbers.
 */
#include "devserver/common/flags.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace devserver {

Status ParseFlags(int argc, char** argv, const std::vector<Flag>& flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return Fail("unexpected argument " + std::string(arg));
    arg.remove_prefix(2);
    std::optional<std::string> inlineValue;
    // Only the first equals sign splits, so "--answer=a=b" gives the value "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inlineValue = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags) {
      if (f.name == arg) flag = &f;
    }
    if (flag == nullptr) return Fail("unknown flag --" + std::string(arg));
    std::string value;
    if (flag->takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even if it starts with "--".
        value = argv[++i];
      } else {
        return Fail("flag needs a value: --" + flag->name);
      }
    } else if (inlineValue) {
      return Fail("flag takes no value: --" + flag->name);
    }
    if (auto st = flag->set(value); !st) return Fail("invalid value for --" + flag->name + ": " + st.error().Text());
  }
  return {};
}

Result<std::uint64_t> ParseCount(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" is caught by the end check;
  // overflow and signs are caught by ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return Fail("not a decimal count: " + text);
  }
  return v;
}

}  // namespace devserver
