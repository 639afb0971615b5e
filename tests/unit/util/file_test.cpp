/*
 * Exercises the path and file helpers on a real file system: lexical path cleaning and joining,
 * errno texts, the home and data directories, MakeDirs, WriteFileAtomic and ReadFile. FileTest
 * gives each test a fresh directory under /tmp and a fixed umask, so created modes are
 * predictable. Afterwards it lists that directory to show that no temporary file was left. Most
 * write tests check both the returned error text and that the target and its neighbours are
 * unchanged. Tests that need a file or directory of another owner run only as root and skip
 * otherwise.
 */
#include "util/file.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/skip.hpp"

namespace fs = std::filesystem;
using namespace orvane::util;

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created directory's path afterwards.
    char tmpl[] = "/tmp/orvane-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // A umask of 022 keeps a requested 0755 or 0644 as it is, which the mode checks rely on; the
    // previous mask is kept so TearDown can restore it.
    oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask);
    fs::remove_all(dir);
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits plus setuid, setgid and sticky, and drops the file type bits.
    return st.st_mode & 07777;
  }
  static void writePlain(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  // Names in `dir` other than the ones expected: a left-over temporary shows up here.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Sorted so the result can be compared with a literal list whatever order the directory
    // yields.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  mode_t oldUmask = 0;
};

// Cleaning is purely lexical. Repeated slashes and "." disappear, and ".." removes the element
// before it. A ".." at the root is dropped ("/../a" gives "/a"), while a leading ".." in a
// relative path is kept ("../../a/.." gives "../.."). An empty path becomes ".". JoinPath skips
// empty elements and cleans the result; joining only empty elements gives an empty string.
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
  // Texts are lower case, and a path error reads "op path: text".
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(PathError("open", "/x", ENOTDIR).Message(), "open /x: not a directory");
}

TEST(PathTest, HomeDirNeedsHome) {
  // HOME is saved here and restored at the end. An empty value counts the same as an unset one.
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
  // MakeDirs returns an error only on failure, so an empty optional means success. Intermediate
  // directories get the same mode as the last one.
  EXPECT_FALSE(MakeDirs(deep, 0755).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir + "/a"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_FALSE(MakeDirs(deep + "/", 0755).has_value()) << "an existing directory is fine";

  writePlain(dir + "/file", "x");
  // The error names the component that is not a directory, dir/file, also when that component lies
  // partway along a deeper path.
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

  // Mode 0600, set by hand, must survive a write that asks for 0644, because the requested mode
  // applies only when the file is new.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  EXPECT_FALSE(WriteFileAtomic(p, "second, longer than the first", 0644).has_value());
  EXPECT_EQ(ReadFile(p).value(), "second, longer than the first");
  EXPECT_EQ(modeOf(p), 0600u) << "an existing file keeps its mode";

  EXPECT_FALSE(WriteFileAtomic(p, "", 0644).has_value());
  EXPECT_EQ(ReadFile(p).value(), "");
  EXPECT_EQ(names(), std::vector<std::string>{"data.json"}) << "no temporary left behind";
}

TEST_F(FileTest, WriteFileAtomicFailureLeavesNothingBehind) {
  ASSERT_TRUE(fs::create_directory(dir + "/taken"));
  // A directory at the target path is refused by its type, and the message names that type.
  auto err = WriteFileAtomic(dir + "/taken", "data", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "write " + dir + "/taken: not a regular file (directory)");
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  // A missing parent directory is not created; the failure is reported from open.
  err = WriteFileAtomic(dir + "/missing/data.json", "data", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open " + dir + "/missing/data.json: no such file or directory");
}

// Opening a FIFO for writing would wait for a reader, so the type has to be known before any
// blocking open. A link to a directory is reported under the path it resolves to, dir/sub.
TEST_F(FileTest, WriteFileAtomicRefusesNonRegularTargetsWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_directory(dir + "/sub"));
  fs::create_symlink("sub", dir + "/to-dir");
  fs::create_symlink("/dev/null", dir + "/to-null");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"fifo", "write " + dir + "/fifo: not a regular file (named pipe)"},
      {"to-dir", "write " + dir + "/sub: not a regular file (directory)"},
  };
  for (const auto& c : cases) {
    auto err = WriteFileAtomic(dir + "/" + c.name, "data", 0644);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Message(), c.want);
  }
  // /dev/null belongs to root: as root it is refused for its type, as anyone else for its owner.
  auto err = WriteFileAtomic(dir + "/to-null", "data", 0644);
  // Only the outcome is fixed here, not the text. In both cases the link itself stays, and
  // /dev/null remains a character device.
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/to-null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "sub", "to-dir", "to-null"}));
}

// The write lands on the final target of a two-link chain, and neither link is replaced by a plain
// file.
TEST_F(FileTest, WriteFileAtomicThroughOwnLinksKeepsTheLinks) {
  ASSERT_TRUE(fs::create_directory(dir + "/real"));
  writePlain(dir + "/real/config.toml", "old");
  ASSERT_EQ(::chmod((dir + "/real/config.toml").c_str(), 0600), 0);
  fs::create_symlink("real/config.toml", dir + "/link.toml");
  fs::create_symlink("link.toml", dir + "/link2.toml");  // a chain of two
  EXPECT_FALSE(WriteFileAtomic(dir + "/link2.toml", "new", 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/link.toml"));
  EXPECT_TRUE(fs::is_symlink(dir + "/link2.toml"));
  EXPECT_EQ(ReadFile(dir + "/real/config.toml").value(), "new");
  EXPECT_EQ(modeOf(dir + "/real/config.toml"), 0600u) << "the target keeps the mode the user set";

  // A link to a file not made yet: the file is made where the link points.
  fs::create_symlink("real/later.toml", dir + "/dangling.toml");
  // A dangling link is followed as well: the new file is made at the link's target, with the
  // requested 0644 kept under the fixture's umask.
  EXPECT_FALSE(WriteFileAtomic(dir + "/dangling.toml", "made", 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling.toml"));
  EXPECT_EQ(ReadFile(dir + "/real/later.toml").value(), "made");
  EXPECT_EQ(modeOf(dir + "/real/later.toml"), 0644u);

  fs::create_symlink("loop-b", dir + "/loop-a");
  fs::create_symlink("loop-a", dir + "/loop-b");
  // Two links pointing at each other end in open's too-many-links error.
  auto err = WriteFileAtomic(dir + "/loop-a", "x", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "open " + dir + "/loop-a: too many levels of symbolic links");
}

// With umask 0, a requested 0666 would reach a new file unchanged, so a mode that stays 0400 shows
// that the existing mode wins. The content is still replaced, although the file is read-only for
// its owner.
TEST_F(FileTest, WriteFileAtomicNeverWidensTheMode) {
  ::umask(0);
  const std::string p = dir + "/private.toml";
  writePlain(p, "secret");
  ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
  EXPECT_FALSE(WriteFileAtomic(p, "still secret", 0666).has_value());
  EXPECT_EQ(modeOf(p), 0400u);
  EXPECT_EQ(ReadFile(p).value(), "still secret");
}

// Files of another user can only be made by root; CI runs the unit tests as root.
TEST_F(FileTest, WriteFileAtomicRefusesFilesOfAnotherUser) {
  if (::geteuid() != 0) ORVANE_SKIP() << "needs root to give a file to another user";
  // 65534 is used only as some uid other than ours.
  constexpr uid_t kOther = 65534;
  const std::string other = dir + "/other.txt";
  writePlain(other, "theirs");
  ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
  // Three shapes are tested: a file owned by the other uid, our link to that file, and their link
  // to our file. All three are refused; the message for the second names the link target.
  fs::create_symlink("other.txt", dir + "/config.toml");
  const std::string mine = dir + "/mine.txt";
  writePlain(mine, "mine");
  fs::create_symlink("mine.txt", dir + "/their-link.toml");
  ASSERT_EQ(::lchown((dir + "/their-link.toml").c_str(), kOther, kOther), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {other, "refusing to write " + other + ": owned by uid 65534, not by this user (uid 0)"},
      {dir + "/config.toml", "refusing to write " + dir + "/config.toml: its link target " + dir +
                                 "/other.txt is owned by uid 65534, not by this user (uid 0)"},
      {dir + "/their-link.toml", "refusing to write " + dir + "/their-link.toml: owned by uid 65534, not by this "
                                                              "user (uid 0)"},
  };
  for (const auto& c : cases) {
    auto err = WriteFileAtomic(c.path, "overwritten", 0644);
    ASSERT_TRUE(err.has_value()) << c.path;
    EXPECT_EQ(err->Message(), c.want);
  }
  // After the refusals, both files keep their content and the other file keeps its owner.
  EXPECT_EQ(ReadFile(other).value(), "theirs");
  EXPECT_EQ(ReadFile(mine).value(), "mine");
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther) << "never re-owned";
  EXPECT_TRUE(fs::is_symlink(dir + "/config.toml"));
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "mine.txt", "other.txt", "their-link.toml"}))
      << "no temporary left behind";
}

// No write goes through a directory that another user can change: not where the path
// leads, not where a link on the way or at the end leads; nothing is made or written.
TEST_F(FileTest, WritesNeverGoThroughADirectoryAnotherUserCanChange) {
  const std::string open = dir + "/open";  // ours, but anyone may change it
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod follows mkdir because mkdir's mode passes through the umask, which would strip the write
  // bits for others; the same holds for the sticky directory below.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string sticky = dir + "/sticky";  // as /tmp: others cannot touch our entries
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_symlink("open", dir + "/to-open");
  // This link sits at the end of the path and points into the open directory; the check follows it
  // and reports the open directory.
  fs::create_symlink(open + "/config.toml", dir + "/config.toml");

  // Every refused case names the open directory and its mode, whatever path led there.
  const std::string mode0777 = ": directory " + open + " can be changed by other users (mode 0777)";
  struct Case {
    std::string path, want;
  } cases[] = {
      {open + "/config.toml", "refusing to write " + open + "/config.toml" + mode0777},
      {dir + "/to-open/config.toml", "refusing to write " + dir + "/to-open/config.toml" + mode0777},
      {dir + "/config.toml", "refusing to write " + dir + "/config.toml" + mode0777},
      {sticky + "/config.toml", ""},
  };
  for (const auto& c : cases) {
    auto err = WriteFileAtomic(c.path, "x", 0644);
    // An empty expected text means the write must succeed.
    EXPECT_EQ(err ? err->Message() : "", c.want) << c.path;
  }
  auto err = MakeDirs(dir + "/to-open/a/b", 0700);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "directory " + open + " can be changed by other users (mode 0777)");
  EXPECT_TRUE(fs::is_empty(open)) << "nothing made or written there";
  // Path components that do not exist yet are not an error for the check.
  EXPECT_EQ(CheckDirsForWrite(sticky + "/not/there/yet"), std::nullopt);
  EXPECT_FALSE(MakeDirs(sticky + "/a/b", 0700).has_value());
  EXPECT_EQ(modeOf(sticky + "/a/b"), 0700u);

  // The rest of the test needs a directory owned by another uid.
  if (::geteuid() != 0) ORVANE_SKIP() << "needs root to give a directory to another user";
  constexpr uid_t kOther = 65534;
  const std::string theirs = dir + "/theirs";  // 0755: only its owner can change it
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  const std::string rootOwned = dir + "/root-owned";
  ASSERT_EQ(::mkdir(rootOwned.c_str(), 0755), 0);
  writePlain(rootOwned + "/config.toml", "root's");
  // What a user can plant in a home of their own: a link into a directory of root's.
  fs::create_symlink(rootOwned, theirs + "/orvane");
  const std::string owner = ": directory " + theirs + " belongs to uid 65534, neither root nor this user (uid 0)";
  // Both writes are refused because of who owns theirs. A link inside it that leads to a
  // root-owned directory does not make the write acceptable, and the message names theirs rather
  // than root-owned.
  for (const std::string& path : {theirs + "/config.toml", theirs + "/orvane/config.toml"}) {
    err = WriteFileAtomic(path, "x", 0644);
    ASSERT_TRUE(err.has_value()) << path;
    EXPECT_EQ(err->Message(), "refusing to write " + path + owner);
  }
  err = MakeDirs(theirs + "/orvane/sub", 0700);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "directory " + theirs + " belongs to uid 65534, neither root nor this user (uid 0)");
  // root-owned is untouched: its file keeps its content, and no sub directory appears in it.
  EXPECT_EQ(ReadFile(rootOwned + "/config.toml").value(), "root's");
  EXPECT_FALSE(fs::exists(rootOwned + "/sub"));
}

TEST_F(FileTest, ReadFileErrors) {
  auto r = ReadFile(dir + "/nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir + "/nope: no such file or directory");
  r = ReadFile(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + dir + ": not a regular file (directory)");
  // /dev/zero never reaches end of file, so it is refused by its type before any read.
  r = ReadFile("/dev/zero");
  ASSERT_FALSE(r.has_value()) << "a device that never ends is not read at all";
  EXPECT_EQ(r.error().Message(), "open /dev/zero: not a regular file (character device)");
}

TEST_F(FileTest, ReadFileRefusesAFifoWithoutWaitingForAWriter) {
  const std::string fifo = dir + "/history.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("history.json", dir + "/link.json");
  for (const std::string& p : {fifo, dir + "/link.json"}) {
    // ReadFile runs on another thread so that a blocking open shows up as a timeout instead of
    // hanging the test.
    auto pending = std::async(std::launch::async, [p] { return ReadFile(p); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the blocked open finish so the test can end.
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // w is negative when no reader has the FIFO open, because a non-blocking open for writing
      // fails in that case.
      if (w >= 0) ::close(w);
      FAIL() << "ReadFile blocked on a FIFO";
    }
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "open " + p + ": not a regular file (named pipe)");
  }
}

TEST_F(FileTest, ReadFileLimit) {
  const std::string p = dir + "/data";
  writePlain(p, std::string(100000, 'x'));
  // The limit is inclusive: 100000 bytes pass with a limit of 100000, while a limit of 99999 fails
  // with both numbers in the message. A limit of 0 still reads an empty file.
  EXPECT_EQ(ReadFile(p, 100000).value().size(), 100000u) << "exactly the limit is read";
  auto r = ReadFile(p, 99999);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + p + ": file too large (100000 bytes, limit 99999)");
  writePlain(p, "");
  EXPECT_EQ(ReadFile(p, 0).value(), "");
}

// DataDir is HOME followed by .local/share/orvane, with HOME's trailing slash cleaned away.
// Without HOME it fails with HomeDir's text.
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
