// The names this layer gives what it writes: the hidden temporary name
// beside a target, the names reserved for partial files kept on purpose,
// and the numbered names a taken name gives way to.
#ifndef ZW_LANDING_NAMES_H_
#define ZW_LANDING_NAMES_H_

#include <string>
#include <string_view>

namespace landing {

// The mark of a temporary: ".<name>.zw-partial-<16 random lowercase
// hexadecimal characters>". A run removes such entries that no live run
// holds (RemoveLeftovers), and nothing else.
inline constexpr std::string_view kPartialMark = ".zw-partial-";
// Reserved for what a receive keeps on purpose, to resume later: names
// that begin with it (recv --resume's kept partials). No clean-up of
// temporaries ever removes them, whatever follows.
inline constexpr std::string_view kResumePrefix = ".zw-resume-";

// The temporary name for name (one path element): ".<name>.zw-partial-"
// and 16 random lowercase hexadecimal characters, name cut to at most 200
// bytes (never inside a UTF-8 character) so that the whole stays within
// the usual 255-byte limit on one path element.
std::string PartialName(std::string_view name);
// Whether name has the form PartialName gives (any name before the mark),
// and is not one of the reserved names (kResumePrefix).
bool IsPartialName(std::string_view name);

// The name a kept-both file gets when `name` (one path element) is taken:
// " (n)" before the last extension ("photo.jpg" -> "photo (2).jpg",
// "a.tar.gz" -> "a.tar (2).gz"), at the end of a name without one
// ("notes" -> "notes (2)"). A leading "." belongs to the name (".bashrc" ->
// ".bashrc (2)"). When the result would pass the 255-byte limit on one path
// element, the part before the counter is cut (never inside a character).
std::string KeepBothName(std::string_view name, int n);
// The name a received folder gets when `name` is taken: " (n)" at the end,
// whatever dots it holds ("photos" -> "photos (2)"), cut as KeepBothName
// cuts.
std::string NumberedFolderName(std::string_view name, int n);

// How many names a free-name search tries: the name itself, then up to
// " (10000)".
inline constexpr int kFreeNames = 10000;

}  // namespace landing

#endif  // ZW_LANDING_NAMES_H_
