// The tests' temporary folders: gone with everything in them when the test
// is done, without reaching through links into what lies outside.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testutil.h"

using namespace kvtest;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDir, RemovesItsTreeButNotWhatItsLinksPointTo) {
  TempDir outside("kvtempdir-outside");
  ASSERT_NE("", outside.path());
  std::string kept = outside.path() + "/kept";
  std::ofstream(kept) << "not the test's";
  std::string inner;
  {
    TempDir dir("kvtempdir");
    ASSERT_NE("", dir.path());
    inner = dir.path();
    ASSERT_EQ(0, mkdir((inner + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((inner + "/a/b").c_str(), 0700));
    std::ofstream(inner + "/a/b/file") << "x";
    ASSERT_EQ(0, symlink(outside.path().c_str(), (inner + "/a/link-to-folder").c_str()));
    ASSERT_EQ(0, symlink(kept.c_str(), (inner + "/link-to-file").c_str()));
  }
  EXPECT_FALSE(exists(inner));
  EXPECT_TRUE(exists(kept));
}

TEST(TempDir, AForkedChildLeavesItInPlace) {
  TempDir dir("kvtempdir");
  ASSERT_NE("", dir.path());
  pid_t pid = fork();
  if (pid == 0) {
    // What a child's exit() does to the objects it inherited (a death
    // test's child, or a forked helper that returns through main).
    dir.~TempDir();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(exists(dir.path()));
}

TEST(TempDir, WriteTempFileLandsInTheProgramsFolder) {
  std::string path = WriteTempFile("data", ".ppd");
  ASSERT_NE("", path);
  EXPECT_EQ("data", ReadFile(path));
  // Not loose in /tmp, where nobody removes it.
  std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_NE("/tmp", folder);
  EXPECT_EQ(0u, folder.rfind("/tmp/kvtest", 0)) << folder;
  EXPECT_EQ(folder, WriteTempFile("").substr(0, folder.size()));
}

} // namespace
