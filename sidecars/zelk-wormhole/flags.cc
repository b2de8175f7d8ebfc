/*
 * Turns command-line arguments into typed values that the program reads through pointers. Flags
 * are defined first, each with a default and help text, and the caller keeps the pointer it gets
 * back. Parse then eats arguments from the front of args_, one parseOne call per flag, and stores
 * into the values those pointers refer to. A flag not yet in formal_ when Parse runs is refused as
 * undefined. Bad input prints its message and the usage text through out_ and returns an error of
 * kind usage.
 */
#include "sidecars/zelk-wormhole/flags.h"

#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "internal/encoding/quote.h"
#include "sidecars/zelk-wormhole/duration.h"

namespace sidecar::flags {

// Exact spellings only: "tRUE", "yes" and an empty string all give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_([](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
      }) {}

FlagSet::Flag& FlagSet::define(const std::string& name, Value def, std::string defText, std::string usage) {
  if (formal_.contains(name)) InternalFault("flag redefined: " + name);
  // The Value has its own heap allocation, so the pointer handed to the caller survives the Flag
  // being moved into formal_. It also relies on the variant keeping its alternative, which is why
  // parsing assigns through get_if and get.
  Flag f{std::move(usage), std::move(defText), std::make_unique<Value>(std::move(def))};
  return formal_.emplace(name, std::move(f)).first->second;
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  std::string text = def;
  return &std::get<std::string>(*define(name, std::move(def), std::move(text), std::move(usage)).value);
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  return &std::get<bool>(*define(name, def, def ? "true" : "false", std::move(usage)).value);
}

std::int64_t* FlagSet::Int64(const std::string& name, std::int64_t def, std::string usage) {
  return &std::get<std::int64_t>(*define(name, def, std::to_string(def), std::move(usage)).value);
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage) {
  return &std::get<std::chrono::nanoseconds>(*define(name, def, FormatDuration(def), std::move(usage)).value);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    std::string line = "  -" + name;
    std::string typeWord;
    std::string zero;
    bool isString = false;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            typeWord = "string";
            isString = true;
          } else if constexpr (std::is_same_v<T, bool>) {
            zero = "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            typeWord = "int";
            zero = "0";
          } else {
            typeWord = "duration";
            zero = "0s";
          }
        },
        *f.value);
    if (!typeWord.empty()) line += " " + typeWord;
    // A one-letter boolean fits its help on the same line; everything else
    // continues on the next, indented so that tab stops of 4 and 8 align.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // defValue is the text fixed at definition, so the help shows the same default after parsing
    // has changed the value. A default equal to its type's zero text is left out; for strings that
    // is the empty one.
    if (f.defValue != zero) line += " (default " + (isString ? encoding::Quote(f.defValue) : f.defValue) + ")";
    out += line + "\n";
  }
  return out;
}

// Tells a flag set explicitly to its default from one left alone; an undefined name gives false.
bool FlagSet::Given(const std::string& name) const {
  auto it = formal_.find(name);
  return it != formal_.end() && it->second.given;
}

void FlagSet::Usage() const { out_("Usage of " + name_ + ":\n" + Defaults()); }

std::unexpected<Error> FlagSet::failf(std::string msg) const {
  out_(msg + "\n");
  Usage();
  return Fail(std::move(msg), ErrorKind::usage);
}

// Stops at the first argument that is not a flag and leaves it and the rest in args_: with a
// boolean v, "-v x -n 3" leaves "x -n 3". On an error, flags already parsed keep their new values.
Status FlagSet::Parse(std::vector<std::string> args) {
  args_ = std::move(args);
  while (true) {
    auto more = parseOne();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // An empty argument or a lone "-" counts as an operand and ends the flags.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x" and "-=x", and ensures below that the name has at least one character before
  // any "=".
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first "=", so "-o=a=b" gives "o" the value "a=b". "-o=" is an explicit empty
  // value, not a missing one.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program defined no flag of that name itself.
    if (name == "help" || name == "h") {
      Usage();
      return Fail("flag: help requested", ErrorKind::usage);
    }
    return failf("flag provided but not defined: -" + name);
  }
  Value& target = *it->second.value;
  // Marked before the value is checked: a value that fails fails the parse.
  it->second.given = true;

  if (auto* b = std::get_if<bool>(&target)) {
    // A boolean takes a value only after "="; alone it means true.
    if (!hasValue) {
      *b = true;
      return true;
    }
    auto v = ParseBool(value);
    if (!v) return failf("invalid boolean value " + encoding::Quote(value) + " for -" + name + ": parse error");
    *b = *v;
    return true;
  }

  // The next argument is taken whatever it looks like, so "-n -5" yields -5 and a following "--"
  // would become the value.
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) return failf("flag needs an argument: -" + name);

  if (auto* str = std::get_if<std::string>(&target)) {
    *str = value;
  } else if (auto* n = std::get_if<std::int64_t>(&target)) {
    // Decimal, with an optional sign, and nothing else.
    std::string_view digits = value;
    // from_chars accepts "-" but not "+", so the plus is removed here. "+-5" would then pass as
    // -5; the size comparison below catches that.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 10);
    // Overflow shows up in ec, and trailing text as in "12x" in end. The flag's value is untouched
    // on failure.
    if (value.empty() || (digits.size() < value.size() && digits.starts_with('-')) || ec != std::errc{} ||
        end != digits.data() + digits.size()) {
      return failf("invalid value " + encoding::Quote(value) + " for flag -" + name + ": parse error");
    }
    *n = parsed;
  } else {
    // Whatever is left is taken for a duration; std::get throws otherwise, so a new alternative in
    // Value needs its own branch here.
    auto d = ParseDuration(value);
    if (!d) return failf("invalid value " + encoding::Quote(value) + " for flag -" + name + ": parse error");
    std::get<std::chrono::nanoseconds>(target) = *d;
  }
  return true;
}

}  // namespace sidecar::flags
