#pragma once
// Files and directories.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <tl/expected.hpp>

#include "util/error.hpp"

namespace orvane::util {

// The home directory from $HOME; an error ("$HOME is not defined") when unset or empty.
tl::expected<std::string, Error> HomeDir();

// Creates `dir` and every missing parent with `mode` (before the umask).
std::optional<Error> MakeDirs(const std::string& dir, mode_t mode = 0755);

// Replaces `path` with `data` whole: written to a temporary file beside it, synced,
// then renamed over the old file, so a crash or a full disk never leaves a truncated
// file. A new file gets `mode` (before the umask); an existing file keeps its mode.
std::optional<Error> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The whole content of `path`.
tl::expected<std::string, Error> ReadFile(const std::string& path);

}  // namespace orvane::util
