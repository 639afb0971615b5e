#pragma once
// Files and directories.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include <tl/expected.hpp>

#include "util/error.hpp"

namespace orvane::util {

// The home directory from $HOME; an error ("$HOME is not defined") when unset or empty.
tl::expected<std::string, Error> HomeDir();

// `home`/.local/share/orvane: where the score history and the log files live.
std::string DataDirIn(std::string_view home);
// DataDirIn of HomeDir(); its error when the home directory is unknown. Not created here.
tl::expected<std::string, Error> DataDir();

// The rule for every directory that a write goes through, links followed: it belongs
// to root or to this user (effective id), and neither its group nor others may change
// it unless it is sticky (as /tmp), where they cannot touch entries not their own. Run
// as root, only root's directories pass. Otherwise another user could swap a link or a
// file in it between a check and a write.

// Checks `dir` and every directory on the way to it from the root, following links
// (at most 40), as far as they exist. An error names the first one that breaks the
// rule ("directory /home/u belongs to uid 1000, neither root nor this user (uid 0)",
// "directory /srv/x can be changed by other users (mode 0777)"), or the system's
// error for a level that cannot be looked at.
std::optional<Error> CheckDirsForWrite(const std::string& dir);

// Creates `dir` and every missing parent with `mode` (before the umask), checking
// every level on the way as CheckDirsForWrite does; nothing is created below a
// directory that breaks the rule. "mkdir D: <reason>" names the level that failed.
std::optional<Error> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Replaces `path` with `data` whole: written to a temporary file beside it, synced,
// then renamed over the old file, so a crash or a full disk never leaves a truncated
// file. A new file gets `mode` (before the umask). An existing file keeps its mode,
// and never gets wider permissions than it had (group bits are dropped when its group
// cannot be kept). A symbolic link at `path` is kept and the file it points to is
// replaced, also when that file does not exist yet. Refused with an error, writing
// nothing: a path, a link on the way or a target owned by another user than the one
// this process runs as (effective id), a target that is not a regular file, and a
// directory on the way to the path or to a link's target that breaks the rule above.
std::optional<Error> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same, with the file's bytes given as consecutive parts.
std::optional<Error> WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& parts,
                                     mode_t mode = 0644);

// Where a save of `path` must write: `path` itself, or the file its link names, with
// what lstat said of it (st_ino 0 when there is no file yet).
struct SaveTarget {
  std::string path;
  struct stat st {};
};

// A descriptor for writing a save target in place, kept open from one save to the
// next while the target is still the same file: a save is then a write and a sync,
// with no open, close or second path lookup. Not thread-safe.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile() { Close(); }

  // A descriptor open for writing on the file `target` names, as ResolveSaveTarget
  // checked it; -1 when there is no such file, it cannot be opened, or the file
  // opened is not the one checked (replaced in between: the next save looks again).
  // No link is followed: a link put in the checked file's place must not redirect
  // the write.
  int For(const SaveTarget& target);
  // Whether `path` itself (no link followed) names the file held open, still a
  // regular file of this user; `st` gets what lstat said of the path.
  bool Holds(const std::string& path, struct stat& st) const;
  // Lets the descriptor go: after a failed write, or when the file is replaced whole.
  void Close();

 private:
  // Whether `st` is of the file held open.
  bool isHeld(const struct stat& st) const { return fd_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_; }

  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The SaveTarget of `path`; an error text when the save must not happen: a link that
// cannot be followed, a target that is not a regular file, one that belongs to
// another user than this process's effective one, or a directory on the way that
// breaks the rule above. When `path` itself still names the file `kept` holds open,
// that file is the target with no walk up the directories: nothing is opened by name
// then, so no directory on the way can redirect the write.
tl::expected<SaveTarget, std::string> ResolveSaveTarget(const std::string& path, const KeptFile* kept = nullptr);

// Removes the temporaries of WriteFileAtomic's rewrites of `path` that a crash cut
// short ("NAME.tmp." and twelve hex digits beside it, regular files of this user);
// each would otherwise stay, as large as the file.
void RemoveStaleTemporaries(const std::string& path);

// The read limit when a caller names none.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{16} << 20;

// The whole content of the regular file at `path` (links followed), at most
// `maxBytes` bytes. Errors, never blocking: "open PATH: not a regular file (named
// pipe)" for a FIFO, device, socket or directory; "read PATH: file too large (N
// bytes, limit M)" when it holds more than `maxBytes`; otherwise the system's error.
tl::expected<std::string, Error> ReadFile(const std::string& path, std::size_t maxBytes = kDefaultReadLimit);

// The non-empty `parts` joined with "/" and lexically cleaned (no "." elements, ".."
// resolved where possible, no repeated or trailing slashes); "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The lexically cleaned form of `path`; "." for an empty path.
std::string CleanPath(std::string_view path);
// Everything before the last element of `path`, cleaned ("." when there is none).
std::string DirName(std::string_view path);

// "directory", "named pipe", "character device", ... for the type bits of `mode`.
const char* FileKind(mode_t mode);

// The lower-case system message for `err` ("no such file or directory").
std::string ErrnoText(int err);
// `op path: message`, as in "open /x/config.toml: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace orvane::util
