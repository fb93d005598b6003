// Install jobs and the feeding of their pipes, in the sandbox: the jobs'
// children run stand-in engine entries that record what reached them.
#include "process/install_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "network/install_server_session.h"
#include "network/network_installation.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv {
namespace {

using test::readFile;

// Reads the whole input and records it with the flags and the descriptors
// it found open beyond the standard three.
int recordingEntry(const PreviousPackages& previous, bool keepImage, bool quiet) {
  std::string bytes;
  char buffer[1000];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  int open = 0;
  for (int fd = 3; fd <= 15; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  test::writeText("/shared/received", bytes);
  FILE* f = std::fopen("/shared/flags", "w");
  std::fprintf(f, "keep=%d quiet=%d open=%d previous=%zu\n", keepImage, quiet, open, previous.size());
  std::fclose(f);
  return 1;  // the job's exit status is 0 whatever the engine returns
}

// A job that ends after 10 bytes, as the engine does on a broken package.
int earlyEndEntry(const PreviousPackages&, bool, bool) {
  char buffer[10];
  ssize_t got = ::read(0, buffer, sizeof buffer);
  return got == 10 ? 0 : 1;
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Runs body in the sandbox with /shared bound to a fresh directory and
// standard output in "/shared/out"; SIGPIPE ignored as start-up leaves it.
struct JobSandbox {
  test::TempDir shared;
  std::string text(const char* name) const {
    auto bytes = readFile(shared.file(name));
    return std::string(bytes.begin(), bytes.end());
  }
  int run(const std::function<int()>& body) {
    test::SandboxOptions o;
    o.sharedDirectory = shared.path();
    return test::runInSandbox(o, [&] {
      std::freopen("/shared/out", "w", stdout);
      std::signal(SIGPIPE, SIG_IGN);
      int result = body();
      std::fflush(stdout);
      return result;
    });
  }
};

TEST(InstallJob, FeedsTheWholeFileAndEnds) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    PreviousPackages previous{{"system", false}, {"dhcp", true}};
    FILE* stream = startInstallJob(previous, true, false, recordingEntry);
    if (!stream || installJobPid <= 0) return 10;
    std::vector<uint8_t> data = pattern(10000);
    for (size_t at = 0; at < data.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, data.size() - at);
      if (std::fwrite(data.data() + at, 1, n, stream) != n) return 11;
    }
    int status = finishInstallJob(stream);
    if (installJobPid != -1) return 12;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 13;
    return readFile("/shared/received") == data ? 0 : 14;
  }), 0);
  EXPECT_EQ(box.text("flags"), "keep=1 quiet=0 open=0 previous=2\n");
  EXPECT_EQ(box.text("out"), "");
}

TEST(InstallJob, EndsWhenThePipeLiesAboveFifteen) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    // A flow holding many descriptors (a socket per network card).
    for (int i = 0; i < 20; ++i)
      if (::dup(1) < 0) return 9;
    // A job that never sees the end of its input fails the test. (The
    // sandbox's first process ignores a signal left at its default action.)
    std::signal(SIGALRM, [](int) { ::_exit(99); });
    alarm(10);
    FILE* stream = startInstallJob({}, true, false, recordingEntry);
    if (!stream || ::fileno(stream) <= 15) return 10;
    std::fputs("data", stream);
    int status = finishInstallJob(stream);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 11;
  }), 0);
  EXPECT_EQ(box.text("received"), "data");
}

TEST(InstallJob, OneJobAtATime) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    InstallContext context;
    FILE* first = startInstallJob(context.previousPackages, true, false, recordingEntry);
    if (!first) return 10;
    pid_t running = installJobPid;
    if (startInstallJob(context.previousPackages, true, false, recordingEntry)) return 11;
    if (installJobPid != running) return 12;
    bool called = false;
    BlockSource source = [&](uint8_t*, size_t) {
      called = true;
      return 0;
    };
    if (installFromSession(context, source, true, true, recordingEntry) || called) return 13;
    std::fputs("first job:", first);
    if (finishInstallJob(first) != 0) return 14;
    // No job any more: -1, and nothing is closed.
    int ends[2];
    if (::pipe(ends) != 0) return 15;
    FILE* unrelated = ::fdopen(ends[1], "w");
    if (finishInstallJob(unrelated) != -1) return 16;
    if (std::fputs("still open", unrelated) < 0 || std::fclose(unrelated) != 0) return 17;
    char text[16] = {};
    if (::read(ends[0], text, sizeof text) != 10) return 18;
    return 0;
  }), 0);
  EXPECT_EQ(box.text("out"), "\nFATAL ERROR: couldn't start install\n");
  EXPECT_EQ(box.text("received"), "first job:");
}

TEST(InstallJob, JobEndingEarlyMakesTheNextWriteFail) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    FILE* stream = startInstallJob({}, true, false, earlyEndEntry);
    if (!stream) return 10;
    std::vector<uint8_t> block(4096, 0x5a);
    bool failed = false;
    // The pipe holds 64 KiB; the job stopped reading after 10 bytes.
    for (int i = 0; i < 64 && !failed; ++i) failed = std::fwrite(block.data(), 1, block.size(), stream) != block.size();
    if (!failed) return 11;
    // Something still buffered: closing fails as well, and gives -1; the
    // ended job is waited for all the same, so no child is left behind.
    std::clearerr(stream);
    if (std::fwrite(block.data(), 1, 100, stream) != 100) return 15;
    if (finishInstallJob(stream) != -1) return 12;
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 13;
    return installJobPid == -1 ? 0 : 14;
  }), 0);
}

// A source of blocks: the given sizes in turn, then end (0) or failure (-1).
struct ScriptedSource {
  std::vector<int> sizes;
  int last;
  std::vector<uint8_t> sent;
  size_t next = 0;
  int operator()(uint8_t* buffer, size_t capacity) {
    if (capacity != 4096) return -2;
    if (next == sizes.size()) return last;
    int n = sizes[next++];
    for (int i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(sent.size() + static_cast<size_t>(i));
    sent.insert(sent.end(), buffer, buffer + n);
    return n;
  }
};

TEST(InstallJob, InstallFromSessionFeedsEveryBlock) {
  QV_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<int> sizes;
    int last;
    bool verbose;
    bool result;
    const char* out;
    const char* flags;
  };
  const Case cases[] = {
      {"blocks of every size", {4076, 1, 4096, 17}, 0, true, true, "", "keep=1 quiet=0 open=0 previous=0\n"},
      {"quiet driver package", {100}, 0, false, true, "", "keep=1 quiet=1 open=0 previous=0\n"},
      {"empty file", {}, 0, true, true, "", "keep=1 quiet=0 open=0 previous=0\n"},
      {"server stopped answering", {4096, 4096}, -1, true, false, "\nFATAL ERROR: bad network connection\n",
       "keep=1 quiet=0 open=0 previous=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobSandbox box;
    EXPECT_EQ(box.run([&] {
      InstallContext context;
      ScriptedSource source{c.sizes, c.last, {}};
      bool result = installFromSession(context, std::ref(source), true, c.verbose, recordingEntry);
      if (result != c.result) return 10;
      if (installJobPid != -1) return 11;
      return readFile("/shared/received") == source.sent ? 0 : 12;
    }), 0);
    EXPECT_EQ(box.text("out"), c.out);
    EXPECT_EQ(box.text("flags"), c.flags);
  }
}

TEST(InstallJob, InstallFromSessionStopsWhenTheJobEndsEarly) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    InstallContext context;
    ScriptedSource source{std::vector<int>(64, 4096), 0, {}};
    if (installFromSession(context, std::ref(source), false, false, earlyEndEntry)) return 10;
    // Stopped at the first write that failed, long before the end.
    if (source.next == source.sizes.size()) return 11;
    return installJobPid == -1 ? 0 : 12;
  }), 0);
  EXPECT_EQ(box.text("out"), "\n");
}

TEST(InstallJob, SessionWithoutTransferIsABadConnection) {
  QV_REQUIRE_SANDBOX();
  JobSandbox box;
  EXPECT_EQ(box.run([] {
    InstallContext context;
    InstallServerSession session;
    if (installFromSession(context, session, false, false)) return 10;
    return installJobPid == -1 ? 0 : 11;
  }), 0);
  EXPECT_EQ(box.text("out"), "\nFATAL ERROR: bad network connection\n");
}

}  // namespace
}  // namespace qv
