/*
 * Turns relative paths into folders and files, made one level at a time through the handle of the
 * folder above. Both MakeFolder and BeginFile walk through reach, which on success leaves chain_
 * holding the open folders down to the one asked for. made_ outlasts those handles and decides
 * whether a folder is opened or created.
 */
#include "landing/tree_writer.h"

#include <cerrno>

#include "internal/files/os_file.h"

namespace landing {

namespace {

// Empty parts are kept: "a//b" gives "a", "", "b", and "" gives one empty part, so BeginFile can
// take the last one.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

Status TreeWriter::reach(const std::vector<std::string>& parts) {
  std::size_t keep = 0;
  while (keep < chain_.size() && keep < parts.size() && chain_[keep].first == joined(parts, keep + 1)) ++keep;
  // Going from a/b to a/d keeps a and drops b.
  chain_.resize(keep);
  for (std::size_t i = keep; i < parts.size(); ++i) {
    // May refer into chain_, so it must not be used after the emplace_back below.
    const Folder& above = chain_.empty() ? root_ : chain_.back().second;
    const std::string path = joined(parts, i + 1);
    Result<Folder> next =
        made_.contains(path) ? above.OpenFolder(parts[i]) : above.MakeFolder(parts[i], FolderUse::content);
    if (!next) return Fail(next.error());
    made_.insert(path);
    chain_.emplace_back(path, std::move(*next));
  }
  return {};
}

Status TreeWriter::MakeFolder(std::string_view path) {
  if (made_.contains(std::string(path))) return {};
  return reach(split(path));
}

Status TreeWriter::BeginFile(std::string_view path) {
  if (file_.IsOpen()) {
    if (auto st = EndFile(); !st) return st;
  }
  auto parts = split(path);
  const std::string name = parts.back();
  parts.pop_back();
  if (auto st = reach(parts); !st) return st;
  // A top-level name leaves no parts, so reach has emptied chain_ and root_ is used.
  const Folder& dir = chain_.empty() ? root_ : chain_.back().second;
  auto f = dir.MakeFile(name);
  if (!f) return Fail(f.error());
  file_ = std::move(*f);
  return {};
}

Status TreeWriter::Write(std::span<const std::uint8_t> bytes) { return file_.Write(bytes); }

Status TreeWriter::EndFile(Durability durability) { return file_.Close(durability); }

void TreeWriter::Close() {
  file_ = File();
  chain_.clear();
}

}  // namespace landing
