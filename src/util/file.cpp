#include "util/file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace orvane::util {

tl::expected<std::string, Error> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return tl::unexpected(Error("$HOME is not defined"));
  return std::string(home);
}

std::string DataDirIn(std::string_view home) { return JoinPath({home, ".local", "share", "orvane"}); }

tl::expected<std::string, Error> DataDir() {
  auto home = HomeDir();
  if (!home) return tl::unexpected(home.error());
  return DataDirIn(*home);
}

const char* FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "directory";
    case S_IFIFO: return "named pipe";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFSOCK: return "socket";
    case S_IFLNK: return "symbolic link";
    default: return "unknown file type";
  }
}

std::string ErrnoText(int err) {
  char buf[256];
  return LowerFirstLetter(strerror_r(err, buf, sizeof buf));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a leading ".." of a relative path stays
      }                      // ".." at the root is the root
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

std::optional<Error> unsafeDir(const std::string& dir, const struct stat& st, uid_t me) {
  if (st.st_uid != 0 && st.st_uid != me) {
    return Error(
        fmt::format("directory {} belongs to uid {}, neither root nor this user (uid {})", dir, st.st_uid, me));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error(fmt::format("directory {} can be changed by other users (mode {:04o})", dir, st.st_mode & 07777));
  }
  return std::nullopt;
}

// Walks from the root to `dir`, following links, checking each directory on the way;
// with `create`, missing levels are made with that mode, else the walk stops at the
// first one.
std::optional<Error> walkDirs(const std::string& dir, std::optional<mode_t> create) {
  std::string start = dir;
  if (start.empty() || start.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return PathError("getcwd", dir, errno);
    start = std::string(cwd) + "/" + start;
  }
  // Elements still to walk, the next one last.
  std::vector<std::string> todo;
  auto push = [&todo](std::string_view path) {
    std::vector<std::string> elems;
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) elems.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), elems.rbegin(), elems.rend());
  };
  push(start);
  std::string at = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return PathError("stat", "/", errno);
  const uid_t me = ::geteuid();
  if (auto err = unsafeDir("/", st, me)) return err;
  int links = 0;  // links followed and levels made: each costs a look again
  while (!todo.empty()) {
    const std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      at = DirName(at);  // `at` holds no links, so this is where ".." leads
      continue;
    }
    const std::string next = at == "/" ? "/" + elem : at + "/" + elem;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return PathError("stat", next, errno);
      if (!create) return std::nullopt;
      if (++links > 40) return PathError("mkdir", next, ELOOP);
      if (::mkdir(next.c_str(), *create) != 0 && errno != EEXIST) return PathError("mkdir", next, errno);
      todo.push_back(elem);  // look at what is there now, made by us or by someone else meanwhile
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return PathError("stat", next, ELOOP);
      char buf[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0) return PathError("readlink", next, errno);
      if (static_cast<std::size_t>(n) == sizeof buf) return PathError("readlink", next, ENAMETOOLONG);
      const std::string_view target(buf, static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') at.assign(1, '/');
      push(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return PathError(create ? "mkdir" : "stat", next, ENOTDIR);
    if (auto err = unsafeDir(next, st, me)) return err;
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> CheckDirsForWrite(const std::string& dir) { return walkDirs(dir, std::nullopt); }

std::optional<Error> MakeDirs(const std::string& dir, mode_t mode) { return walkDirs(dir, mode); }

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error notRegular(std::string_view op, std::string_view path, mode_t mode) {
  return Error(fmt::format("{} {}: not a regular file ({})", op, path, FileKind(mode)));
}

// Everything before the last "/" of `path`, as written ("." when there is none): the
// directory the kernel looks in, which lexical cleaning could change across links.
std::string rawDir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a save replaces: `path` itself, or the end of its chain of links.
struct WriteTarget {
  std::string path;
  bool exists = false;
  struct stat st {};
};

Error foreignOwner(const std::string& path, const std::string& owned, uid_t owner) {
  const std::string what = owned == path ? "owned" : fmt::format("its link target {} is owned", owned);
  return Error(fmt::format("refusing to write {}: {} by uid {}, not by this user (uid {})", path, what, owner,
                           ::geteuid()));
}

// Follows the links at `path` to the file a save would replace, checking that each link
// and the file belong to this user and that the file, when present, is a regular file.
tl::expected<WriteTarget, Error> resolveForWrite(const std::string& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  const uid_t me = ::geteuid();
  WriteTarget t;
  t.path = path;
  for (int hops = 0;; ++hops) {
    if (auto err = CheckDirsForWrite(rawDir(t.path))) {
      return tl::unexpected(Error(fmt::format("refusing to write {}: {}", path, err->Message())));
    }
    if (::lstat(t.path.c_str(), &t.st) != 0) {
      if (errno == ENOENT) return t;  // a new file, or a link to one not made yet
      return tl::unexpected(PathError("stat", t.path, errno));
    }
    if (t.st.st_uid != me) return tl::unexpected(foreignOwner(path, t.path, t.st.st_uid));
    if (!S_ISLNK(t.st.st_mode)) {
      if (!S_ISREG(t.st.st_mode)) return tl::unexpected(notRegular("write", t.path, t.st.st_mode));
      t.exists = true;
      return t;
    }
    if (hops == kMaxLinks) return tl::unexpected(PathError("open", path, ELOOP));
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(t.path.c_str(), buf, sizeof buf);
    if (n < 0) return tl::unexpected(PathError("readlink", t.path, errno));
    if (static_cast<std::size_t>(n) == sizeof buf) return tl::unexpected(PathError("readlink", t.path, ENAMETOOLONG));
    std::string link(buf, static_cast<std::size_t>(n));
    t.path = link.front() == '/' ? link : rawDir(t.path) + "/" + link;
  }
}

// A temporary file beside its target: written, synced, then renamed over the target
// by Commit(). Until then the target is untouched; the destructor removes a temporary
// that was never committed, so a failed save leaves nothing behind.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target) : target_(std::move(target)) {}
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  std::optional<Error> Open(mode_t mode) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = target_ + ".tmp.";
      std::uint64_t r = rng();
      for (int k = 0; k < 12; ++k, r >>= 4) name.push_back(kHex[r & 15]);
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        tmp_ = std::move(name);
        return std::nullopt;
      }
      if (errno != EEXIST) return PathError("open", target_, errno);
    }
    return PathError("open", target_, EEXIST);
  }

  // Gives the temporary the permissions of the file it replaces, never wider: when
  // the old group cannot be kept, the group gets no access at all.
  std::optional<Error> KeepModeOf(const struct stat& st) {
    mode_t perm = st.st_mode & 0777;
    if (st.st_gid != ::getegid() && ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) perm &= ~mode_t{070};
    if (::fchmod(fd_, perm) != 0) return PathError("chmod", tmp_, errno);
    return std::nullopt;
  }

  std::optional<Error> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", target_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<Error> Sync() {
    if (::fsync(fd_) != 0) return PathError("sync", target_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", target_, errno);
    return std::nullopt;
  }

  std::optional<Error> Rename() {
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      return PathError("rename", tmp_ + " " + target_, errno);
    }
    tmp_.clear();
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(rawDir(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return std::nullopt;
  }

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
};

}  // namespace

std::optional<Error> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, std::vector<std::string_view>{data}, mode);
}

std::optional<Error> WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode) {
  auto target = resolveForWrite(path);
  if (!target) return target.error();
  AtomicFile file(target->path);
  // A replaced file's mode is set once the temporary exists; until then nobody else may read it.
  if (auto err = file.Open(target->exists ? 0600 : mode)) return err;
  if (target->exists) {
    if (auto err = file.KeepModeOf(target->st)) return err;
  }
  for (std::string_view data : parts) {
    if (auto err = file.Write(data)) return err;
  }
  if (auto err = file.Sync()) return err;
  // The target may have been swapped while we wrote: check it again just before the
  // rename (which itself never follows a link).
  struct stat now {};
  if (::lstat(target->path.c_str(), &now) == 0) {
    const bool same = target->exists && now.st_dev == target->st.st_dev && now.st_ino == target->st.st_ino;
    if (!same) {
      if (now.st_uid != ::geteuid()) return foreignOwner(path, target->path, now.st_uid);
      if (!S_ISREG(now.st_mode)) return notRegular("write", target->path, now.st_mode);
    }
  }
  return file.Rename();
}

tl::expected<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes) {
  // The type is checked before opening, so that a FIFO or a device is never opened at
  // all; O_NONBLOCK covers one swapped in between, and fstat then refuses it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(notRegular("open", path, st.st_mode));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(PathError("open", path, errno));
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(notRegular("open", path, st.st_mode));
  auto tooLarge = [&](std::uint64_t size) {
    return tl::unexpected(Error(fmt::format("read {}: file too large ({} bytes, limit {})", path, size, maxBytes)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge(static_cast<std::uint64_t>(st.st_size));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read; it is never read past the limit.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge(out.size() + static_cast<std::size_t>(n));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<SaveTarget, std::string> ResolveSaveTarget(const std::string& path, const KeptFile* kept) {
  SaveTarget target{path};
  struct stat& st = target.st;
  if (kept != nullptr && kept->Holds(path, st)) return target;
  // Nothing is written through a directory that another user could change.
  if (auto err = CheckDirsForWrite(DirName(path))) return tl::unexpected(err->Message());
  const bool found = ::lstat(path.c_str(), &st) == 0;
  if (found && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
      return tl::unexpected("it is a link that cannot be followed: " + ErrnoText(errno));
    }
    target.path = resolved;
    if (auto err = CheckDirsForWrite(DirName(target.path))) return tl::unexpected(err->Message());
    if (::lstat(target.path.c_str(), &st) != 0) return tl::unexpected(ErrnoText(errno));
  } else if (!found) {
    st = {};
    if (errno == ENOENT) return target;
    return tl::unexpected(ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("it is not a regular file"));
  if (st.st_uid != ::geteuid()) return tl::unexpected("it belongs to user id " + std::to_string(st.st_uid));
  return target;
}

int KeptFile::For(const SaveTarget& target) {
  if (target.st.st_ino == 0) {
    Close();
    return -1;
  }
  // The target was checked (a regular file of this user): only which file it is matters.
  if (isHeld(target.st)) return fd_;
  Close();
  const int fd = ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != target.st.st_dev || opened.st_ino != target.st.st_ino) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  dev_ = opened.st_dev;
  ino_ = opened.st_ino;
  return fd_;
}

bool KeptFile::Holds(const std::string& path, struct stat& st) const {
  return fd_ >= 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && isHeld(st) &&
         st.st_uid == ::geteuid();
}

void KeptFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RemoveStaleTemporaries(const std::string& path) {
  const std::string dir = DirName(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 12 || name.substr(0, prefix.size()) != prefix ||
        name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace orvane::util
