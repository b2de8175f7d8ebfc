// The command-line flag parser: one flag set per command word, holding
// string, boolean, integer and duration flags (duration.h) with defaults and
// help texts.
//
// Syntax: a flag is "-name" or "--name", its value after "=" or in the next
// argument; a boolean flag alone means true and takes a value only after
// "=". Parsing stops at the first argument that is not a flag (a lone "-"
// is not one) or after a lone "--"; what follows is left in Args().
//
// A rejected command line is reported, never fatal: Parse writes the error
// message on a line of its own to the set's output, then the usage summary
// ("Usage of <name>:" and every flag sorted by name), and returns the error.
// "-h", "-help" and "--help" (when no such flag is defined) print the usage
// and fail with "flag: help requested".
#ifndef ZW_SIDECARS_ZELK_WORMHOLE_FLAGS_H_
#define ZW_SIDECARS_ZELK_WORMHOLE_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace sidecar::flags {

// Where a flag set writes its messages; standard error by default.
using Writer = std::function<void(std::string_view)>;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetOutput(Writer w) { out_ = std::move(w); }

  // Each definer returns the flag's value holder, which lives as long as
  // the set. Defining a name twice is a programming error (internal fault).
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  // A decimal integer with an optional sign.
  std::int64_t* Int64(const std::string& name, std::int64_t def, std::string usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def, std::string usage);

  // Parses args (the arguments after the command word).
  [[nodiscard]] Status Parse(std::vector<std::string> args);
  // Whether Parse met the flag on the command line (with any value, the
  // default's too), rather than leaving it at its default.
  [[nodiscard]] bool Given(const std::string& name) const;
  // The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] const std::string& Name() const { return name_; }

  // Writes "Usage of <name>:" and the flag list to the output.
  void Usage() const;
  // The flag list alone, one entry per flag, sorted by name.
  [[nodiscard]] std::string Defaults() const;

 private:
  using Value = std::variant<std::string, bool, std::int64_t, std::chrono::nanoseconds>;
  struct Flag {
    std::string usage;
    std::string defValue;  // the default in text form
    std::unique_ptr<Value> value;
    bool given = false;
  };
  Flag& define(const std::string& name, Value def, std::string defText, std::string usage);
  // Parses one flag from the front of args_; false when flags have ended.
  [[nodiscard]] Result<bool> parseOne();
  std::unexpected<Error> failf(std::string msg) const;

  std::string name_;
  Writer out_;
  std::map<std::string, Flag> formal_;  // sorted: the usage lists by name
  std::vector<std::string> args_;
};

// 1, t, T, TRUE, true, True and their false counterparts; empty otherwise.
[[nodiscard]] std::optional<bool> ParseBool(std::string_view s);

}  // namespace sidecar::flags

#endif  // ZW_SIDECARS_ZELK_WORMHOLE_FLAGS_H_
