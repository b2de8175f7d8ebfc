#include "sidecars/zelk-wormhole/flags.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <utility>

#include "sidecars/zelk-wormhole/utf8.h"

namespace flags {

namespace {

constexpr char lowerHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += lowerHex[(v >> (4 * i)) & 0xF];
}

// Code points that print as nothing visible (controls, format characters,
// separators other than the ASCII space, private use, noncharacters); a
// quoted string shows them as escapes so that the reader sees them.
bool invisible(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range ranges[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& g : ranges) {
    if (r >= g.lo && r <= g.hi) return true;
  }
  return (r & 0xFFFE) == 0xFFFE;  // the noncharacters at the end of every plane
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, width] = utf8::decode(s);
    if (width == 1 && r == utf8::runeError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && !invisible(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return fail("strconv.ParseBool: parsing " + quote(s) + ": invalid syntax");
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // Magnitudes are summed as unsigned values up to 2^63, which only a
  // negative duration may reach.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  const auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };

  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // The whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > limit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > limit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits past what 63 bits hold are read and dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();  // a lone "." has no digits

    // The unit runs up to the next number.
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quote(orig));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000 * 1000;
    } else if (unitText == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unitText == "m") {
      unit = 60ull * 1000 * 1000 * 1000;
    } else if (unitText == "h") {
      unit = 3600ull * 1000 * 1000 * 1000;
    } else {
      return fail("time: unknown unit " + quote(unitText) + " in duration " + quote(orig));
    }

    if (v > limit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
  }
  if (neg) {
    if (total == limit) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total > limit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

const Error& errHelp() {
  static const Error e("flag: help requested", ErrorKind::usage);
  return e;
}

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_([](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
      }) {}

FlagSet::Flag& FlagSet::define(const std::string& name, Value def, std::string defText, std::string usage) {
  if (formal_.contains(name)) internalFault("flag redefined: " + name);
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
  return &std::get<std::chrono::nanoseconds>(*define(name, def, formatDuration(def), std::move(usage)).value);
}

std::string FlagSet::defaults() const {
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
    if (f.defValue != zero) line += " (default " + (isString ? quote(f.defValue) : f.defValue) + ")";
    out += line + "\n";
  }
  return out;
}

bool FlagSet::given(const std::string& name) const {
  auto it = formal_.find(name);
  return it != formal_.end() && it->second.given;
}

void FlagSet::usage() const { out_("Usage of " + name_ + ":\n" + defaults()); }

std::unexpected<Error> FlagSet::failf(std::string msg) const {
  out_(msg + "\n");
  usage();
  return fail(std::move(msg), ErrorKind::usage);
}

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
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return fail(errHelp());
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
    auto v = parseBool(value);
    if (!v) return failf("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
    *b = *v;
    return true;
  }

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
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 10);
    if (value.empty() || (digits.size() < value.size() && digits.starts_with('-')) || ec != std::errc{} ||
        end != digits.data() + digits.size()) {
      return failf("invalid value " + quote(value) + " for flag -" + name + ": parse error");
    }
    *n = parsed;
  } else {
    auto d = parseDuration(value);
    if (!d) return failf("invalid value " + quote(value) + " for flag -" + name + ": parse error");
    std::get<std::chrono::nanoseconds>(target) = *d;
  }
  return true;
}

}  // namespace flags
