// Wormhole codes: the nameplate taken out of a code a user typed
// (nameplateFromCode), and codes as the sender makes them.
//
// Checks: an accepted nameplate is the code's text up to its first "-",
// an optionally signed decimal that fits 64 signed bits; and a code made of
// a non-negative nameplate and words from the input gives back that
// nameplate.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "wordlist/wordlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view code(reinterpret_cast<const char*>(data), size);

  if (auto np = wordlist::nameplateFromCode(code)) {
    CHECK(*np == code.substr(0, code.find('-')));
    std::string_view digits = *np;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    std::int64_t v = 0;
    std::string_view signedText = np->starts_with('+') ? std::string_view(*np).substr(1) : std::string_view(*np);
    auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
    CHECK(ec == std::errc{} && p == signedText.data() + signedText.size());
  } else {
    CHECK(np.error().Text() == "non-numeric nameplate");
  }

  FuzzedDataProvider in(data, size);
  // A made code's nameplate is never negative: its "-" would end it.
  const std::string nameplate = std::to_string(in.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX));
  const auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  const std::string words = wordlist::WordsFromBytes(raw);
  CHECK(words.find_first_of("0123456789") == std::string::npos);
  const std::string made = words.empty() ? nameplate : nameplate + "-" + words;
  auto back = wordlist::nameplateFromCode(made);
  CHECK(back && *back == nameplate);
  return 0;
}
