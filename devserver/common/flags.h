// Command-line flags of the local servers: "--name value", "--name=value"
// and bare switches "--name".
#ifndef ZW_DEVSERVER_COMMON_FLAGS_H_
#define ZW_DEVSERVER_COMMON_FLAGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace devserver {

struct Flag {
  std::string name;  // without the leading "--"
  bool takesValue;
  // Stores the value ("" for a switch); its error is reported as
  // "invalid value for --name: <error>".
  std::function<Status(const std::string&)> set;
};

// Applies argv[1..argc) to flags. Fails on an unknown flag, a missing
// value, a value given to a switch, or a stray argument.
[[nodiscard]] Status ParseFlags(int argc, char** argv, const std::vector<Flag>& flags);

// A decimal count such as a port number or a byte offset.
[[nodiscard]] Result<std::uint64_t> ParseCount(const std::string& text);

}  // namespace devserver

#endif  // ZW_DEVSERVER_COMMON_FLAGS_H_
