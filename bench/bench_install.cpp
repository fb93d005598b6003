// Package installs the way the flows run them, and where their time goes.
// Needs root (mount namespaces and chroot, as lpk install); ROOT is a tree
// with flash/ and ram/ that bench/run-install makes in a scratch directory,
// checked as lpk install checks its root (a wrong one: exit status 2).
//
//   bench_install jobs ROOT PACKAGE...     as an installation runs them: ROOT
//                                          entered once, then each package by
//                                          an install job fed through its pipe
//                                          in 4096-byte blocks by the flows'
//                                          feed loop; prints seconds
//   bench_install run ROOT PACKAGE...      each package by lpk install's way: a
//                                          job in a mount namespace of its own
//                                          with ROOT as its root; prints seconds
//   bench_install profile ROOT PACKAGE...  the same installs in one process with
//                                          ROOT as its root, timed by phase
//   bench_install plan N [RUNS]            install check and pending-action
//                                          planning with N installed packages
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "pkg/action_planning.h"
#include "pkg/install_check.h"
#include "pkg/install_orchestration.h"
#include "pkg/package_database.h"
#include "process/install_job.h"
#include "root_install.h"
#include "bench_support.h"

namespace {

using bench::now;

int runJobs(const std::string& root, char** packages, int count) {
  // The engine's status lines and notices go to /dev/null, the time here.
  fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0 || dup2(null, 1) < 0) {
    perror("/dev/null");
    return 1;
  }
  close(null);
  double start = now();
  int failed = 0;
  for (int i = 0; i < count && !failed; ++i) {
    if (qv::installIntoRoot(root, packages[i], false) != 0) {
      fprintf(stderr, "%s was not installed\n", packages[i]);
      failed = 1;
    }
  }
  double seconds = now() - start;
  dup2(saved, 1);
  close(saved);
  if (!failed) printf("%.6f\n", seconds);
  return failed;
}

// A private copy of the mount table, then root as "/". In a child only.
bool enterTree(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      chroot(root.c_str()) != 0 || chdir("/") != 0) {
    perror("enter the tree");
    return false;
  }
  return true;
}

// The installer's worker as the flows have it: in its root, SIGPIPE
// ignored, one job after another through feedInstallJob. The time from the
// first job's start to the last one's end goes to the parent through a pipe.
int flowJobs(const std::string& root, char** packages, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = open(packages[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(packages[i]);
      return 1;
    }
    fds.push_back(fd);
  }
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return 1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    signal(SIGPIPE, SIG_IGN);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!enterTree(root) || null < 0 || dup2(null, 1) < 0) _exit(1);
    static constexpr qv::FeedMessages kMessages = {"could not start the job", "read failed", false};
    double start = now();
    for (int i = 0; i < count; ++i) {
      const int fd = fds[static_cast<size_t>(i)];
      qv::BlockSource source = [fd](uint8_t* buffer, size_t capacity) {
        return static_cast<int>(qv::retryOnEintr([&] { return ::read(fd, buffer, capacity); }));
      };
      if (!qv::feedInstallJob({}, source, true, true, kMessages)) {
        fprintf(stderr, "%s was not installed\n", packages[i]);
        _exit(1);
      }
    }
    double seconds = now() - start;
    fflush(stdout);
    _exit(write(result[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
  }
  close(result[1]);
  double seconds = -1;
  const bool got = read(result[0], &seconds, sizeof seconds) == sizeof seconds;
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  printf("%.6f\n", seconds);
  return 0;
}

struct Phases {
  double open = 0, install = 0, planning = 0, commit = 0;
};

// One install as installFromStandardInput does it, with the phases timed;
// the planning is timed once more on its own after the install.
bool profileOne(int packageFd, Phases& phases) {
  double t0 = now();
  qv::PackageDatabase database;
  qv::openDatabase(database, true, "i386");
  double t1 = now();
  qv::UniqueFd image(
      open(qv::kImageFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  qv::FdSource input(packageFd);
  qv::FdSink copy(image.get());
  qv::FilePlan plan;
  std::string imageDirectory;
  bool bootImage = false;
  int result = qv::installStream(database, plan, input, {qv::InstallFinding::Upgrade}, {}, &copy,
                                 imageDirectory, bootImage);
  image.reset();
  double t2 = now();
  if (result != qv::kStreamInstalled) return false;
  plan.scheduleRemove(qv::kImageFile);
  plan.commit();
  double t3 = now();
  std::vector<qv::InstalledPackage*> removals, enables;
  qv::planPendingActions(database, removals, enables);
  double t4 = now();
  phases.open += t1 - t0;
  phases.install += t2 - t1;
  phases.commit += t3 - t2;
  phases.planning += t4 - t3;
  return true;
}

int profile(const std::string& root, char** packages, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = open(packages[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror(packages[i]);
      return 1;
    }
    fds.push_back(fd);
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!enterTree(root)) _exit(1);
    qv::PackageDatabase::instance().quiet = true;
    Phases phases;
    for (int i = 0; i < count; ++i) {
      if (!profileOne(fds[static_cast<size_t>(i)], phases)) {
        fprintf(stderr, "%s was not installed\n", packages[i]);
        _exit(1);
      }
    }
    double n = count;
    printf(
        "open database %.3f ms, check+unpack+signature+entry+planning %.3f ms, commit %.3f ms, "
        "planning alone %.3f ms (means per install)\n",
        phases.open / n * 1e3, phases.install / n * 1e3, phases.commit / n * 1e3,
        phases.planning / n * 1e3);
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string nameOf(const char* stem, int i) {
  return stem + std::to_string(i);
}

// An installed system of n packages: each needs the one before it and a
// service that ten of them provide, every seventh is disabled, every fifth
// conflicts with a package that is not there, every bundle of ten has an
// entry of its own.
void fillDatabase(qv::PackageDatabase& database, int n) {
  database.architecture = "i386";
  for (int i = 0; i < n; ++i) {
    auto p = std::make_unique<qv::InstalledPackage>(nameOf("pkg", i));
    p->version = qv::makeVersion(1, static_cast<uint32_t>(i % 200), qv::kKindFinal, 0);
    if (i > 0) p->deps.push_back({nameOf("pkg", i - 1), 0, 0, 0});
    p->deps.push_back({nameOf("svc", i % 10), 0, 0, 0});
    p->provides.push_back({nameOf("svc", (i + 1) % 10), 0, 0, 0});
    if (i % 5 == 0) p->conflicts.push_back({nameOf("ghost", i), 0, 0, 0});
    p->disabled = i % 7 == 3;
    p->bundle.name = nameOf("bundle", i / 10);
    database.packages.push_back(std::move(p));
  }
  for (int b = 0; b * 10 < n; ++b) {
    auto bundle = std::make_unique<qv::InstalledPackage>(nameOf("bundle", b));
    bundle->version = qv::makeVersion(1, 0, qv::kKindFinal, 0);
    bundle->isBundle = true;
    database.packages.push_back(std::move(bundle));
  }
}

int plan(int n, int runs) {
  qv::PackageDatabase database;
  fillDatabase(database, n);
  qv::InstalledPackage incoming("pkgnew");
  incoming.version = qv::makeVersion(1, 0, qv::kKindFinal, 0);
  incoming.deps = {{nameOf("pkg", n - 2), 0, 0, 0}, {"svc3", 0, 0, 0}};
  double total = 0, worst = 0;
  for (int r = 0; r < runs; ++r) {
    for (const auto& p : database.packages) p->pendingAction = qv::PendingAction::None;
    double start = now();
    qv::checkInstallable(database, incoming, false, {qv::InstallFinding::Upgrade});
    std::vector<qv::InstalledPackage*> removals, enables;
    if (!qv::planPendingActions(database, removals, enables)) {
      fprintf(stderr, "the planning failed\n");
      return 1;
    }
    double t = now() - start;
    total += t;
    if (t > worst) worst = t;
  }
  printf("%.6f %.6f\n", total / runs, worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool run = argc >= 4 && strcmp(argv[1], "run") == 0;
  const bool jobs = argc >= 4 && strcmp(argv[1], "jobs") == 0;
  const bool inOneProcess = argc >= 4 && strcmp(argv[1], "profile") == 0;
  if (run || jobs || inOneProcess) {
    // The root lpk install accepts, and nothing else: never this machine's own.
    std::string error;
    if (!qv::checkInstallRoot(argv[2], error)) {
      fprintf(stderr, "bench_install: %s\n", error.c_str());
      return 2;
    }
    if (run) return runJobs(argv[2], argv + 3, argc - 3);
    return jobs ? flowJobs(argv[2], argv + 3, argc - 3) : profile(argv[2], argv + 3, argc - 3);
  }
  if (argc >= 3 && strcmp(argv[1], "plan") == 0)
    return plan(atoi(argv[2]), argc > 3 ? atoi(argv[3]) : 20);
  fprintf(stderr,
          "usage: bench_install jobs|run|profile ROOT PACKAGE... | plan N [RUNS]\n");
  return 2;
}
