#include "util/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace orvane::util;

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask);
    fs::remove_all(dir);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void writePlain(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  // Names in `dir` other than the ones expected: a left-over temporary shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  mode_t oldUmask = 0;
};

TEST(PathTest, CleanJoinAndDirName) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"a/b/", "a/b"},      {"a//b", "a/b"},
      {"./a/./b", "a/b"},  {"a/../b", "b"},     {"a/..", "."},        {"../a", "../a"},
      {"../../a/..", "../.."}, {"/../a", "/a"}, {"/a/b/../../..", "/"}, {"//a///b//", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath({"/home/u", ".config"}), "/home/u/.config");
  EXPECT_EQ(JoinPath({"/x/", "", "orvane", "config.toml"}), "/x/orvane/config.toml");
  EXPECT_EQ(JoinPath({"rel//dir/", "a"}), "rel/dir/a");
  EXPECT_EQ(JoinPath({"", ""}), "");

  EXPECT_EQ(DirName("/a/b/c.toml"), "/a/b");
  EXPECT_EQ(DirName("c.toml"), ".");
  EXPECT_EQ(DirName("/c.toml"), "/");
}

TEST(PathTest, ErrorTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(PathError("open", "/x", ENOTDIR).Message(), "open /x: not a directory");
}

TEST(PathTest, HomeDirNeedsHome) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir().value(), "/home/someone");
  ::setenv("HOME", "", 1);
  ASSERT_FALSE(HomeDir().has_value());
  EXPECT_EQ(HomeDir().error().Message(), "$HOME is not defined");
  ::unsetenv("HOME");
  EXPECT_FALSE(HomeDir().has_value());
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

TEST_F(FileTest, MakeDirsCreatesParentsAndRejectsAFileInTheWay) {
  const std::string deep = dir + "/a/b/c";
  EXPECT_FALSE(MakeDirs(deep, 0755).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir + "/a"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_FALSE(MakeDirs(deep + "/", 0755).has_value()) << "an existing directory is fine";

  writePlain(dir + "/file", "x");
  auto err = MakeDirs(dir + "/file", 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "mkdir " + dir + "/file: not a directory");
  err = MakeDirs(dir + "/file/sub/deeper", 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "mkdir " + dir + "/file: not a directory");
}

TEST_F(FileTest, WriteFileAtomicCreatesReplacesAndKeepsMode) {
  const std::string p = dir + "/data.json";
  EXPECT_FALSE(WriteFileAtomic(p, "first", 0644).has_value());
  EXPECT_EQ(ReadFile(p).value(), "first");
  EXPECT_EQ(modeOf(p), 0644u);

  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  EXPECT_FALSE(WriteFileAtomic(p, "second, longer than the first", 0644).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second, longer than the first");
  EXPECT_EQ(modeOf(p), 0600u) << "an existing file keeps its mode";

  EXPECT_FALSE(WriteFileAtomic(p, "", 0644).has_value());
  EXPECT_EQ(ReadFile(p).value(), "");
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"}) << "no temporary left behind";
}

TEST_F(FileTest, WriteFileAtomicFailureLeavesNothingBehind) {
  // A directory where the file should be: the rename fails, the directory stays.
  ASSERT_TRUE(fs::create_directory(dir + "/taken"));
  auto err = WriteFileAtomic(dir + "/taken", "data", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->Message().find("rename"), std::string::npos) << err->Message();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  err = WriteFileAtomic(dir + "/missing/data.json", "data", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open " + dir + "/missing/data.json: no such file or directory");
}

TEST_F(FileTest, WriteFileAtomicFollowsASymlink) {
  ASSERT_TRUE(fs::create_directory(dir + "/real"));
  writePlain(dir + "/real/config.toml", "old");
  fs::create_symlink("real/config.toml", dir + "/link.toml");
  EXPECT_FALSE(WriteFileAtomic(dir + "/link.toml", "new", 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/link.toml"));
  EXPECT_EQ(ReadFile(dir + "/real/config.toml").value(), "new");
}

TEST_F(FileTest, ReadFileErrors) {
  auto r = ReadFile(dir + "/nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir + "/nope: no such file or directory");
  r = ReadFile(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + dir + ": is a directory");
}

TEST(DataDirTest, UnderHome) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(DataDir().value(), "/home/u/.local/share/orvane");
  ::unsetenv("HOME");
  ASSERT_FALSE(DataDir().has_value());
  EXPECT_EQ(DataDir().error().Message(), "$HOME is not defined");
  if (saved) ::setenv("HOME", keep.c_str(), 1);
}

}  // namespace
