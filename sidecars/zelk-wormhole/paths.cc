#include "sidecars/zelk-wormhole/paths.h"

#include <cerrno>
#include <system_error>

#include "internal/encoding/quote.h"
#include "internal/files/os_file.h"
#include "landing/folder.h"
#include "wormhole/directory/entry_name.h"

namespace sidecar {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr bool isSep(char c) { return c == '/' || c == '\\'; }

// The length of a leading "C:" or "\\host\share".
std::size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    // \\host\share: up to the separator after the share.
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i >= p.size()) return 0;
    ++i;
    if (i >= p.size() || isSep(p[i])) return 0;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}
#else
constexpr char kSeparator = '/';
constexpr bool isSep(char c) { return c == '/'; }
std::size_t volumeLen(std::string_view) { return 0; }
#endif

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLen(path));
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string CleanPath(std::string_view original) {
  const std::size_t vol = volumeLen(original);
  std::string_view path = original.substr(vol);
  std::string out(original.substr(0, vol));
  if (path.empty()) {
    if (vol > 1 && isSep(original[0])) return out;  // a bare \\host\share
    return out + ".";
  }
  const std::size_t base = out.size();  // nothing before this is rewritten
  const bool rooted = isSep(path[0]);
  std::size_t dotdot = base;  // where a ".." may no longer back up past
  if (rooted) {
    out += kSeparator;
    dotdot = base + 1;
  }
  const std::size_t n = path.size();
  std::size_t r = 0;
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up over the last element.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing left to cancel: the ".." stays.
        if (out.size() > base) out += kSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != base + 1) || (!rooted && out.size() != base)) out += kSeparator;
      for (; r < n && !isSep(path[r]); ++r) out += path[r] == '/' ? kSeparator : path[r];
    }
  }
  if (out.size() == base) out += '.';
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  std::string p(dir);
  p += kSeparator;
  p += name;
  return CleanPath(p);
}

Status CheckOfferedName([[maybe_unused]] std::string_view offered) {
#ifdef _WIN32
  const std::string problem = wormhole::directory::WindowsPartProblem(BaseName(offered));
  if (!problem.empty())
    return Fail("offered name " + encoding::Quote(std::string(offered)) + ": " + problem, ErrorKind::file);
#endif
  return {};
}

std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// One element at a time rather than std::filesystem::create_directories,
// which creates with 0777 less the umask (0775 under the usual umask 002,
// where an output folder gets 0755: landing::FolderUse::output) and whose
// error does not say which element failed.
Status MakeDirAll(const std::string& dir) {
  std::error_code ec;
  auto st = std::filesystem::status(FsPath(dir), ec);
  if (!ec && std::filesystem::exists(st)) {
    if (std::filesystem::is_directory(st)) return {};
    return Fail(files::OsError("mkdir", dir, ENOTDIR));
  }

  // Parents first.
  std::size_t i = dir.size();
  while (i > 0 && isSep(dir[i - 1])) --i;
  std::size_t j = i;
  while (j > 0 && !isSep(dir[j - 1])) --j;
  if (j > 1 && j - 1 > volumeLen(dir)) {
    if (auto parent = MakeDirAll(dir.substr(0, j - 1)); !parent) return parent;
  }

  auto made = landing::Folder::MakeAt(FsPath(dir), landing::FolderUse::output);
  if (made) return {};
  // "foo/." and a directory made meanwhile by someone else both end here.
  auto again = std::filesystem::symlink_status(FsPath(dir), ec);
  if (!ec && std::filesystem::is_directory(again)) return {};
  return made;
}

}  // namespace sidecar
