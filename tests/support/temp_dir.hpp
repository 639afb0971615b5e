#pragma once
// A fresh directory under /tmp for one test, removed with everything in it at the end.

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvane::testing {

class TempDir {
 public:
  // The path has no symbolic link in it (a test may compare it with what a program
  // resolved). Throws when no directory can be made.
  TempDir() {
    char tmpl[] = "/tmp/orvane-test-XXXXXX";
    char real[PATH_MAX];
    if (::mkdtemp(tmpl) == nullptr || ::realpath(tmpl, real) == nullptr)
      throw std::runtime_error("cannot make a temporary directory");
    path_ = real;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace orvane::testing
