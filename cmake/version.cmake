# Writes the version header: the project's version and, in a git work tree, the
# description of its commit. Run at every build; the file is rewritten only when its
# text changes, so an unchanged version recompiles nothing.
# In: VERSION, SOURCE_DIR, OUTPUT.
set(describe "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  # No optional locks: the index is shared with whoever commits while this builds.
  execute_process(
    COMMAND ${GIT_PROGRAM} --no-optional-locks -C "${SOURCE_DIR}" describe --tags --always --dirty
    OUTPUT_VARIABLE describe
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(describe)
  set(full "${VERSION} (${describe})")
else()
  set(full "${VERSION}")
endif()
set(text "#pragma once
// Generated at build time; do not edit.
#include <string_view>

namespace orvane::build {
// The project's version, as in the package.
inline constexpr std::string_view kVersion = \"${VERSION}\";
// The version and, when built from a git work tree, its commit description.
inline constexpr std::string_view kFullVersion = \"${full}\";
// The commit description alone; empty when not built from a git work tree.
inline constexpr std::string_view kRevision = \"${describe}\";
}  // namespace orvane::build
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
