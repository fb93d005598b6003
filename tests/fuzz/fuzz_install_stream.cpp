// The engine's own entry under the fuzzer: installFromStandardInput in image
// mode, as an install job runs it, on arbitrary bytes as the package or
// bundle stream. The input holds one to three streams separated by
// kNextStream, installed one after the other, each by a fresh "job" that
// reads the database the previous one left, as in an installation.
//
// The engine works on "/flash" and "/ram", so the target gives it a tree of
// its own: at start it enters a mount namespace of its own (root only) and
// makes a changed root on a tmpfs in a mkdtemp directory under $TMPDIR, with
// tmpfs mounts as flash/ and ram/, /usr and /proc bound read-only (for the
// sanitizers' reports) and the fuzzer's working directory bound at its own
// path, so that the corpus and the artifacts stay where libFuzzer keeps them.
// Every input starts on empty /flash and /ram; a file that appears anywhere
// else on the tree's tmpfs is a write outside the two and aborts. Not root: every
// input is passed over (a strict run, CI=true or QV_STRICT=1, fails instead).
// Direct mode, which installs relative to "/", is not fuzzed here: the same
// decoder of the files part is reached through image mode.
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "pkg/engine_entry.h"
#include "pkg/install_orchestration.h"
#include "pkg/package_database.h"

namespace {

const std::string kNextStream("\0QV-NEXT\0", 9);
constexpr size_t kMostStreams = 3;

bool ready = false;
std::string workingDirectory;
std::set<std::string> treeAsMade;  // its paths outside the mounts
int nullFd = -1;
bool showOutput = false;  // QV_FUZZ_SHOW_OUTPUT=1: the engine's messages, for a unit run by hand

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_install_stream: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

bool strictRun() {
  const char* ci = std::getenv("CI");
  const char* strict = std::getenv("QV_STRICT");
  return (ci && std::string(ci) == "true") || (strict && std::string(strict) == "1");
}

void makePath(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if ((i == path.size() || path[i] == '/') && ::mkdir(path.substr(0, i).c_str(), 0755) != 0 &&
        errno != EEXIST)
      fail("mkdir " + path.substr(0, i));
}

void mountTmpfs(const std::string& target, const char* size) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0,
              (std::string("mode=0755,size=") + size).c_str()) != 0)
    fail("tmpfs on " + target);
}

void bindInto(const std::string& tree, const std::string& path, bool readOnly) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(path);
  if (S_ISDIR(st.st_mode)) {
    makePath(tree + path);
  } else {
    makePath(tree + path.substr(0, path.rfind('/')));
    const int placeholder = ::open((tree + path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (placeholder < 0) fail(tree + path);
    ::close(placeholder);
  }
  if (::mount(path.c_str(), (tree + path).c_str(), nullptr, MS_BIND, nullptr) != 0)
    fail("bind " + path);
  if (readOnly && ::mount(nullptr, (tree + path).c_str(), nullptr,
                          MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
    fail("read-only " + path);
}

// Every path on the tree's own file system (not below the mounts in it).
std::set<std::string>* collected = nullptr;
int collect(const char* path, const struct stat*, int, struct FTW*) {
  collected->insert(path);
  return 0;
}
std::set<std::string> treeFiles() {
  std::set<std::string> paths;
  collected = &paths;
  ::nftw("/", collect, 16, FTW_PHYS | FTW_MOUNT);
  collected = nullptr;
  return paths;
}

// Fresh /flash and /ram, with the database directory as disk preparation
// makes it.
void freshFlashAndRam() {
  for (const char* dir : {"/flash", "/ram"}) {
    if (::umount2(dir, MNT_DETACH) != 0) fail(std::string("umount ") + dir);
    mountTmpfs(dir, std::string(dir) == "/flash" ? "32m" : "16m");
  }
  makePath("/flash/var/pdb");
}

// The files and directories libFuzzer is given (inputs, corpus
// directories, a dictionary, where artifacts go) at their own paths in the
// tree, where they are not below the working directory already.
std::vector<std::string> pathsToExpose(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    for (const char* flag :
         {"-dict=", "-artifact_prefix=", "-exact_artifact_path=", "-merge_control_file="})
      if (a.rfind(flag, 0) == 0) a = a.substr(std::strlen(flag));
    if (a.empty() || a[0] == '-') continue;
    char* real = ::realpath(a.c_str(), nullptr);
    if (!real) {
      // An artifact prefix or path names what is to come: its directory.
      const size_t slash = a.rfind('/');
      real = ::realpath(slash == std::string::npos ? "." : a.substr(0, slash + 1).c_str(), nullptr);
    }
    if (!real) continue;
    const std::string path = real;
    std::free(real);
    if (path != workingDirectory && path.rfind(workingDirectory + "/", 0) != 0)
      paths.push_back(path);
  }
  return paths;
}

void makeTree(const std::vector<std::string>& exposed) {
  nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nullFd < 0) fail("/dev/null");
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-engine.XXXXXX";
  if (!::mkdtemp(pattern.data())) fail("mkdtemp");
  const std::string tree = pattern;
  mountTmpfs(tree, "8m");
  for (const char* dir : {"/flash", "/ram"}) {
    makePath(tree + dir);
    mountTmpfs(tree + dir, "1m");
  }
  bindInto(tree, "/usr", true);
  bindInto(tree, "/proc", true);
  // This system's programs and libraries live below /usr.
  for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
    char target[256];
    const ssize_t n = ::readlink((std::string("/") + link).c_str(), target, sizeof target - 1);
    if (n > 0 && ::symlink(std::string(target, static_cast<size_t>(n)).c_str(),
                           (tree + "/" + link).c_str()) != 0)
      fail(std::string("symlink ") + link);
  }
  // The machine's own root bound writable into the tree would give the
  // engine all of it.
  if (workingDirectory == "/") {
    std::fprintf(stderr, "fuzz_install_stream: run it from a directory of its own, not from /\n");
    std::exit(1);
  }
  bindInto(tree, workingDirectory, false);
  for (const std::string& path : exposed)
    if (path != "/") bindInto(tree, path, false);
  // Its mounts go with the process's mount namespace; the empty directory
  // stays (run-fuzzer's scratch directory goes with the run): the leak check
  // at exit still needs /proc in the tree.
  if (::chroot(tree.c_str()) != 0 || ::chdir(workingDirectory.c_str()) != 0) fail("chroot");
  treeAsMade = treeFiles();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "fuzz_install_stream: needs root for its own mount namespace and changed root; "
                 "%s\n",
                 strictRun() ? "a strict run skips nothing" : "every input is passed over");
    if (strictRun()) std::exit(1);
    return 0;
  }
  // The outer process of a merge runs no input: it starts this program
  // again (-merge_inner=1) for each attempt, by its path on the machine's
  // own root, which the changed root would hide.
  bool outerMerge = false;
  for (int i = 1; i < *argc; ++i)
    outerMerge |= std::strncmp((*argv)[i], "-merge=", 7) == 0 && std::strcmp((*argv)[i], "-merge=0") != 0;
  if (outerMerge) return 0;
  const char* show = std::getenv("QV_FUZZ_SHOW_OUTPUT");
  showOutput = show && std::string(show) == "1";
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) fail("getcwd");
  workingDirectory = cwd;
  makeTree(pathsToExpose(*argc, *argv));
  // A crash inside the engine happens with the engine's working directory,
  // the tree's root: artifacts go to the fuzzer's own directory all the same.
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static std::string prefix = "-artifact_prefix=" + workingDirectory + "/";
  bool given = false;
  for (char* a : arguments) given |= std::strncmp(a, "-artifact_prefix=", 17) == 0;
  if (!given) {
    arguments.insert(arguments.begin() + 1, prefix.data());
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
  }
  ready = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready) return 0;
  freshFlashAndRam();
  // The user's earlier choices, as disk preparation hands them on.
  const qv::PreviousPackages previous{{"m2", true}, {"demo-routing", false}};
  // The variable is set for inputs of odd length (the seeds have both).
  if (size % 2)
    ::setenv("bootimage", "1", 1);
  else
    ::unsetenv("bootimage");

  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (size_t n = 0; n < kMostStreams && at <= input.size(); ++n) {
    size_t end = input.find(kNextStream, at);
    if (end == std::string::npos || n + 1 == kMostStreams) end = input.size();
    const std::string stream = input.substr(at, end - at);
    at = end + kNextStream.size();

    // Standard input as an install job has it (a file here, not a pipe, so
    // that no writer is needed); standard output is not looked at.
    const int in = ::memfd_create("stream", MFD_CLOEXEC);
    if (in < 0 || !qv::writeFully(in, stream.data(), stream.size()) ||
        ::lseek(in, 0, SEEK_SET) != 0)
      fail("memfd");
    const int savedIn = ::dup(0), savedOut = ::dup(1);
    std::fflush(stdout);
    ::dup2(in, 0);
    if (!showOutput) ::dup2(nullFd, 1);
    ::close(in);
    // Each job opens the database afresh.
    qv::databaseOpened = false;
    qv::PackageDatabase& database = qv::PackageDatabase::instance();
    database.packages.clear();
    database.statusLine.clear();
    qv::installFromStandardInput(previous, true, false);
    std::fflush(stdout);
    ::dup2(savedIn, 0);
    ::dup2(savedOut, 1);
    ::close(savedIn);
    ::close(savedOut);
    if (::chdir(workingDirectory.c_str()) != 0) fail("chdir");
  }
  if (treeFiles() != treeAsMade) {
    std::fprintf(stderr, "fuzz_install_stream: the engine wrote outside /flash and /ram\n");
    std::abort();
  }
  qv::PackageDatabase::instance().packages.clear();
  return 0;
}
