// The benchmark programs write, format and empty whatever they are pointed
// at, so each refuses a target that is not of the kind it was made for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace qv::test {
namespace {

struct BenchRun {
  int status;
  std::string output;  // standard output and standard error
};

BenchRun runBench(const std::string& program, const std::string& arguments) {
  BenchRun r;
  r.status = runCommand(
      std::string(QV_BINARY_DIR) + "/bench/" + program + " " + arguments + " 2>&1", &r.output);
  return r;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(BenchFormat, RefusesAnythingButARegularFileOrALoopDevice) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {"/dev/null", "/dev/null is neither a regular file nor a loop device; refused"},
      {dir.file("directory"),
       dir.file("directory") + " is neither a regular file nor a loop device; refused"},
      {dir.file("fifo"),
       dir.file("fifo") + " is neither a regular file nor a loop device; refused"},
      {dir.file("missing"), dir.file("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    BenchRun r = runBench("bench_format", "'" + c.target + "' 4096 bare");
    EXPECT_EQ(r.status, 2) << c.target;
    EXPECT_EQ(r.output, "bench_format: " + c.message + "\n");
  }
  // A block device of another driver (major 1, a RAM disk: harmless even if
  // it were written): the node can only be made by root.
  if (::geteuid() == 0) {
    const std::string node = dir.file("ram0");
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, makedev(1, 0)), 0);
    BenchRun r = runBench("bench_format", "'" + node + "' 4096 bare");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output,
              "bench_format: " + node + " is neither a regular file nor a loop device; refused\n");
  }
}

TEST(BenchFormat, WritesARegularFile) {
  TempDir dir;
  writeText(dir.file("image"), "");
  BenchRun r = runBench("bench_format", "'" + dir.file("image") + "' 1024 bare");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("bare ", 0), 0u) << r.output;
  struct stat st;
  ASSERT_EQ(::stat(dir.file("image").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

TEST(BenchUnpack, EmptiesOnlyADirectoryItMadeItself) {
  TempDir dir;
  const std::string made = dir.file("made");
  const std::string missingPackage = "'" + dir.file("no-package") + "'";
  // A new destination is made with its marker; the missing package fails after that.
  BenchRun first = runBench("bench_unpack", missingPackage + " '" + made + "'");
  EXPECT_EQ(first.status, 1) << first.output;
  ASSERT_TRUE(exists(made + "/.bench-unpack"));
  // Its own directory is emptied on the next run, the marker kept.
  ASSERT_EQ(::mkdir((made + "/sub").c_str(), 0700), 0);
  writeText(made + "/sub/left", "x");
  BenchRun again = runBench("bench_unpack", missingPackage + " '" + made + "/'");
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_FALSE(exists(made + "/sub"));
  EXPECT_TRUE(exists(made + "/.bench-unpack"));

  // Directories it did not make, each with a file that must survive.
  const std::string foreign = dir.file("foreign");
  const std::string copied = dir.file("copied");
  for (const std::string& d : {foreign, copied}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    writeText(d + "/keep", "keep");
  }
  writeFile(copied + "/.bench-unpack", readFile(made + "/.bench-unpack"));
  ASSERT_EQ(::symlink(made.c_str(), dir.file("link").c_str()), 0);
  writeText(dir.file("file"), "keep");
  const std::string noMarker = " of this program in it; refusing to empty it";
  const std::string notMade = ": not a directory this program made; refusing to empty it";
  struct Case {
    std::string destination;
    std::string message;
  } cases[] = {
      {foreign, foreign + ": no .bench-unpack" + noMarker},
      {copied, copied + ": no .bench-unpack" + noMarker},
      {dir.file("link"), dir.file("link") + notMade},
      {dir.file("file"), dir.file("file") + notMade},
  };
  for (const Case& c : cases) {
    BenchRun r = runBench("bench_unpack", missingPackage + " '" + c.destination + "'");
    EXPECT_EQ(r.status, 2) << c.destination;
    EXPECT_EQ(r.output, "bench_unpack: " + c.message + "\n");
  }
  EXPECT_TRUE(exists(foreign + "/keep"));
  EXPECT_TRUE(exists(copied + "/keep"));
  EXPECT_TRUE(exists(dir.file("file")));
}

TEST(BenchInstall, RefusesARootThatLpkInstallRefuses) {
  TempDir dir;
  const std::string onlyFlash = dir.file("only-flash");
  ASSERT_EQ(::mkdir(onlyFlash.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((onlyFlash + "/flash").c_str(), 0700), 0);
  writeText(dir.file("pkg.lpk"), "");
  for (const char* mode : {"run", "profile"}) {
    for (const std::string& root : {onlyFlash, dir.file("missing")}) {
      BenchRun r = runBench("bench_install",
                            std::string(mode) + " '" + root + "' '" + dir.file("pkg.lpk") + "'");
      EXPECT_EQ(r.status, 2) << mode << " " << root;
      // One line with the reason; its wording is lpk install's.
      EXPECT_EQ(r.output.rfind("bench_install: ", 0), 0u) << r.output;
      EXPECT_NE(r.output.find(root), std::string::npos) << r.output;
      EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;
    }
  }
  EXPECT_FALSE(exists(onlyFlash + "/ram"));
}

}  // namespace
}  // namespace qv::test
