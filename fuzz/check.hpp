#pragma once
// What every fuzz target shares: a check that holds in release builds too (the corpus
// replay runs under -DNDEBUG), and a scratch directory on a memory-backed file system
// where one is available, so that the targets that read and write files stay fast.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) ::orvane::fuzz::Fail(__FILE__, __LINE__, #cond, {});                       \
  } while (0)
#define FUZZ_CHECK_MSG(cond, detail)                                                        \
  do {                                                                                      \
    if (!(cond)) ::orvane::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));                 \
  } while (0)

namespace orvane::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A fresh directory that lives until the process ends; removed by the destructor of
// the static that holds it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string base = "/dev/shm";
    if (!std::filesystem::is_directory(base)) base = std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/orvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail(__FILE__, __LINE__, "mkdtemp", tmpl);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// `data` written whole to `path`, replacing what was there.
inline void WriteWhole(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail(__FILE__, __LINE__, "fopen", path);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) Fail(__FILE__, __LINE__, "fwrite", path);
  if (std::fclose(f) != 0) Fail(__FILE__, __LINE__, "fclose", path);
}

}  // namespace orvane::fuzz
