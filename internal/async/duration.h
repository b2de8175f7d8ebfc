// The text of a duration, as the command line writes and reads it:
// "1h0m0s", "30m0s", "1.5s", "300ms", "0s". Shared by the flag parser and
// by the errors that name a limit the user gave ("no data for 1m0s").
#ifndef ZW_INTERNAL_ASYNC_DURATION_H_
#define ZW_INTERNAL_ASYNC_DURATION_H_

#include <chrono>
#include <string>

namespace async {

// Hours, minutes and seconds from a second up ("1h2m3.5s", zeros kept
// inside: "1h0m0s"); below a second the largest unit that fits ("1.5ms",
// "20µs", "7ns"); "0s" for zero; a leading "-" when negative.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace async

#endif  // ZW_INTERNAL_ASYNC_DURATION_H_
