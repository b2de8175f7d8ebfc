// CHECK(cond) for the fuzz targets: a failed check prints itself and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#ifndef ZW_FUZZ_CHECK_H_
#define ZW_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // ZW_FUZZ_CHECK_H_
