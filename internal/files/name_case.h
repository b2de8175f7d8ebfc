// When two names are one on this system's file systems: Windows compares
// names without regard to case, the others byte for byte.
#ifndef ZW_INTERNAL_FILES_NAME_CASE_H_
#define ZW_INTERNAL_FILES_NAME_CASE_H_

#include <string>
#include <string_view>

namespace files {

// The key two UTF-8 paths share exactly when they name the same place: on
// Windows their upper case (as the system folds it), elsewhere the path
// itself.
[[nodiscard]] std::string SameNameKey(std::string_view path);

}  // namespace files

#endif  // ZW_INTERNAL_FILES_NAME_CASE_H_
