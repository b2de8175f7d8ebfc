#include "landing/leftovers.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
// winsock2.h before windows.h: a unity batch may put Asio, which needs it
// first, after this file.
#include <winsock2.h>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/files/os_file.h"
#include "landing/folder.h"
#include "landing/names.h"

namespace landing {

namespace fs = std::filesystem;

namespace {

// The registry of RemoveTracked. Never destroyed: a thread may still use
// it while the process ends.
struct Registry {
  std::mutex mu;
  std::map<fs::path, NativeHandle> live;
};

Registry& registry() {
  static Registry* const kRegistry = new Registry();
  return *kRegistry;
}

#ifdef _WIN32

bool dispose(HANDLE h) {
  FILE_DISPOSITION_INFO gone{TRUE};
  return SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
}

// Empties the folder at path, never following a link.
void emptyFolder(const fs::path& path) {
  auto sub = Folder::Open(path);
  if (!sub) return;
  auto names = sub->Names();
  if (!names) return;
  for (const auto& n : *names) (void)sub->Remove(n);
}

// A tracked temporary is removed through the handle that holds it: no other
// handle may delete it. A file goes when the handle closes, at the latest
// when the process ends.
void removeTracked(const fs::path& path, NativeHandle h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) emptyFolder(path);
  (void)dispose(h);
}

#else

void removeTracked(const fs::path& path, NativeHandle) {
  auto dir = Folder::Open(path.parent_path());
  if (dir) (void)dir->Remove(files::PathText(path.filename()));
}

#endif

}  // namespace

void TrackTemporary(const fs::path& path, NativeHandle h) {
  std::lock_guard lock(registry().mu);
  registry().live[path] = h;
}

void ForgetTemporary(const fs::path& path) {
  std::lock_guard lock(registry().mu);
  registry().live.erase(path);
}

void RemoveTracked(std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
  };
  auto d = std::make_shared<Done>();
  // On a thread of its own: the disk may be slow to answer, and the process
  // ends after `limit` whatever it does.
  std::thread([d] {
    {
      std::lock_guard lock(registry().mu);
      for (const auto& [path, h] : registry().live) removeTracked(path, h);
      registry().live.clear();
    }
    std::lock_guard lock(d->mu);
    d->finished = true;
    d->cv.notify_all();
  }).detach();
  std::unique_lock lock(d->mu);
  d->cv.wait_for(lock, limit, [&] { return d->finished; });
}

#ifdef _WIN32

bool HoldTemporary(NativeHandle) { return true; }

Result<int> RemoveLeftovers(const fs::path& path) {
  auto dir = Folder::Open(path);
  if (!dir) return Fail(dir.error());
  auto names = dir->Names();
  if (!names) return Fail(names.error());
  int removed = 0;
  for (const auto& name : *names) {
    if (!IsPartialName(name)) continue;
    const fs::path p = dir->ChildPath(name);
    // Delete access fails with a sharing violation while a live run holds
    // it (its handle does not share deletion).
    HANDLE h = CreateFileW(p.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) emptyFolder(p);
      if (dispose(h)) ++removed;
    }
    CloseHandle(h);
  }
  return removed;
}

#else

bool HoldTemporary(NativeHandle h) {
  // A file system without locks cannot hold anything: the temporary is
  // used all the same (and no clean-up can take it from a live run, since
  // it cannot lock it either).
  if (::flock(h, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat st {};
  return ::fstat(h, &st) == 0 && st.st_nlink > 0;
}

Result<int> RemoveLeftovers(const fs::path& path) {
  auto dir = Folder::Open(path);
  if (!dir) return Fail(dir.error());
  auto names = dir->Names();
  if (!names) return Fail(names.error());
  int removed = 0;
  for (const auto& name : *names) {
    if (!IsPartialName(name)) continue;
    struct stat st {};
    if (::fstatat(dir->Native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    const int how = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
    const int fd = ::openat(dir->Native(), name.c_str(), how | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by its lock while it goes: a run that made this name just now
    // cannot take it, and makes another.
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
        held.st_ino == st.st_ino && dir->Remove(name)) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

#endif

}  // namespace landing
