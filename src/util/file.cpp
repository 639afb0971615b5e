#include "util/file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

std::optional<Error> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    if (auto err = MakeDirs(dir.substr(0, start - 1), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int saved = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", dir, saved);
  }
  return std::nullopt;
}

namespace {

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
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        tmp_ = std::move(name);
        return std::nullopt;
      }
      if (errno != EEXIST) return PathError("open", target_, errno);
    }
    return PathError("open", target_, EEXIST);
  }

  // An existing target keeps its permission bits.
  void KeepModeOf(const struct stat& st) { ::fchmod(fd_, st.st_mode & 07777); }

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

  std::optional<Error> Commit() {
    if (::fsync(fd_) != 0) return PathError("sync", target_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", target_, errno);
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      return PathError("rename", tmp_ + " " + target_, errno);
    }
    tmp_.clear();
    // Make the rename itself durable; a failure here loses nothing already written.
    int dfd = ::open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// A symbolic link at `path` is followed, so that a settings file linked from elsewhere
// is updated where it lives instead of being replaced by a plain file.
std::string resolveTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

std::optional<Error> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile file(resolveTarget(path));
  if (auto err = file.Open(mode)) return err;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file.KeepModeOf(st);
  if (auto err = file.Write(data)) return err;
  return file.Commit();
}

tl::expected<std::string, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return tl::unexpected(PathError("read", path, saved));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvane::util
