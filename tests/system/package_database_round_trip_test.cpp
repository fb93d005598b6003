// The installed-package database round-tripped: random installed packages
// (names as lpk build allows them, any versions, build times and weights,
// dependencies, provides, conflicts, bundle membership, installed files,
// disabled and enabled states, in the absolute and the relative form, some
// keeping their package file as their stored image) written through a
// FilePlan into /flash/var/pdb inside the sandbox, and read back whole by
// openDatabase in a new process, with schedules in /ram/pdb. What the
// database keeps must come back unchanged; what it does not keep comes back
// as its rules say (a bundle reference by name only and marked for
// uninstalling, flags only from a stored file, relative paths with a "/" in
// front).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/io.h"
#include "engine_sandbox.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkg/package_database.h"
#include "pkgfile/package_file_reader.h"
#include "round_trip_cases.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

std::vector<PackageRef> refList(CaseRandom& random, bool weights) {
  std::vector<PackageRef> refs(random.below(4));
  for (PackageRef& r : refs) {
    r.name = randomPackageName(random);
    r.minVersion = random.chance(30) ? 0 : random.u32();
    r.maxVersion = random.chance(30) ? 0 : random.u32();
    r.weight = weights ? static_cast<int32_t>(random.u32()) : 0;
  }
  return refs;
}

// An installed path below the root it was installed into: any bytes but a
// newline and a zero byte.
std::string installedPath(CaseRandom& random, bool relative) {
  static const std::string kAny = CaseRandom::range(1, 9) + CaseRandom::range(11, 255);
  std::string path = relative ? "." : "/flash";
  for (uint64_t n = random.between(1, 4); n > 0; --n) path += "/" + random.textOf(kAny, random.between(1, 12));
  return path;
}

std::string refsText(const std::vector<PackageRef>& list) {
  std::string out;
  for (const PackageRef& r : list)
    out += " " + r.name + ":" + std::to_string(r.minVersion) + ":" + std::to_string(r.maxVersion) + ":" +
           std::to_string(r.weight);
  return out;
}

// One line per package, sorted.
std::string dump(const std::vector<const InstalledPackage*>& packages) {
  std::vector<std::string> lines;
  for (const InstalledPackage* p : packages) {
    std::string l = p->name + " v=" + std::to_string(p->version) + " t=" + std::to_string(p->buildTime) +
                    " flags=" + std::to_string(p->flags) +
                    " action=" + std::to_string(static_cast<int>(p->pendingAction));
    if (p->isBundle) l += " bundle";
    if (!p->bundle.name.empty())
      l += " in=" + p->bundle.name + ":" + std::to_string(p->bundle.minVersion) + ":" +
           std::to_string(p->bundle.maxVersion);
    if (p->disabled) l += " disabled";
    if (p->userForced) l += " user";
    l += " deps" + refsText(p->deps) + " provides" + refsText(p->provides) + " conflicts" + refsText(p->conflicts);
    for (const std::string& f : p->files) l += " [" + f + "]";
    lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void put(const std::string& path, const std::string& text) {
  makeDirectories(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  writeFully(fd, text.data(), text.size());
  ::close(fd);
}

// Runs fn in a child process (a database is opened once per process) and
// returns what it wrote.
template <typename Fn>
std::string inChildProcess(Fn fn) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    put("/tmp/child-output", fn());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return fileText("/tmp/child-output");
}

struct Written {
  std::vector<std::unique_ptr<InstalledPackage>> packages;
  std::vector<std::unique_ptr<InstalledPackage>> expected;
};

// One package as written, and as it must read back.
void addPackage(CaseRandom& random, const PrivateKey& key, FilePlan& plan, Written& w, SandboxReport& r,
                uint64_t seed) {
  auto p = std::make_unique<InstalledPackage>();
  for (;;) {
    p->name = randomPackageName(random);
    bool taken = false;
    for (const auto& other : w.packages) taken |= other->name == p->name;
    if (!taken) break;
  }
  p->version = random.u32();
  p->buildTime = random.u32();
  const uint64_t kind = random.below(10);
  const bool stored = kind == 0;        // keeps its package file as its stored image
  const bool noTextFiles = kind == 1;   // flag bit 1: markers only
  p->imageMark = stored;
  // A stored file's package has its version; one of 0 would read its text files.
  if (stored && p->version == 0) p->version = 1;
  p->flags = (random.u32() & kFlagBootImage) | (noTextFiles ? kFlagNoDatabaseFiles : 0);
  p->deps = refList(random, false);
  p->provides = refList(random, true);
  p->conflicts = refList(random, false);
  p->isBundle = random.chance(15);
  if (random.chance(20)) p->bundle = PackageRef{randomPackageName(random), random.u32(), random.u32(), 0};
  const bool relative = random.chance(30);
  if (!p->isBundle)
    for (uint64_t n = random.below(6); n > 0; --n) p->files.insert(installedPath(random, relative));
  p->disabled = random.chance(40);
  p->userForced = random.chance(50);

  auto e = std::make_unique<InstalledPackage>(p->name);
  e->disabled = p->disabled;
  e->userForced = p->userForced;
  if (stored) {
    // The identity comes from the stored file.
    e->version = p->version;
    e->buildTime = p->buildTime;
    e->flags = p->flags;
    e->deps = p->deps;
    e->provides = p->provides;
    e->conflicts = p->conflicts;
  } else if (!noTextFiles) {
    e->version = p->version;
    e->buildTime = p->buildTime;
    e->deps = p->deps;
    e->provides = p->provides;
    e->conflicts = p->conflicts;
    e->isBundle = p->isBundle;
    if (!p->bundle.name.empty()) {
      e->bundle = PackageRef{p->bundle.name, 0, 0, 0};
      e->pendingAction = PendingAction::Uninstall;
    }
    for (const std::string& f : p->files) e->files.insert(f[0] == '/' ? f : "/" + f);
  } else {
    // Nothing tells its version: it is marked for uninstalling.
    e->isBundle = true;
    e->pendingAction = PendingAction::Uninstall;
  }
  // A scheduled change, read unless the package is a placeholder.
  const uint64_t schedule = random.below(8);
  static const char* const kWords[] = {"uninstall", "enable", "disable", "frobnicate"};
  if (schedule < 4) {
    put(std::string(kScheduleDirectory) + p->name + "/schedule", std::string(kWords[schedule]) + "\n");
    if (!(e->version == kPlaceholderMark && e->buildTime == kPlaceholderMark) && schedule < 3) {
      e->pendingAction = static_cast<PendingAction>(schedule + 1);
      if (schedule > 0) e->userForced = true;
    }
  }

  r.check(checkEntryDirectory(*p, plan, relative) && writeEntry(*p, plan, relative),
          replayHint(seed) + ": writing " + p->name);
  if (stored) {
    Bytes parts, file;
    std::string error;
    r.check(writePackageParts(*p, true, nullptr, key, parts, error), error);
    file = fileHeader(kPackageMagic, parts.size());
    file.insert(file.end(), parts.begin(), parts.end());
    put(databaseDir(*p, false) + "image", std::string(file.begin(), file.end()));
  }
  // Without text files and state markers nothing of it is written: the
  // database does not know it.
  const bool recorded = !noTextFiles || p->disabled || p->userForced;
  w.packages.push_back(std::move(p));
  if (recorded) w.expected.push_back(std::move(e));
}

TEST(PackageDatabaseRoundTrip, WrittenDatabasesReadBackWhole) {
  QV_REQUIRE_SANDBOX();
  TempDir shared;
  PrivateKey key{};
  std::string error;
  ASSERT_TRUE(readPrivateKeyFile(testPrivateKey(shared), key, error)) << error;
  SandboxOptions o;
  o.flashSize = "32m";
  o.ramSize = "8m";
  o.sharedDirectory = shared.path();
  o.directories = {"/tmp"};
  int rc = runInSandbox(o, [&] {
    SandboxReport r;
    if (::chdir("/") != 0) return 1;
    for (uint64_t seed : roundTripSeeds(200)) {
      CaseRandom random(seed);
      removeTree("/flash/var");
      removeTree("/ram/pdb");
      makeDirectories("/flash/var/pdb");
      Written w;
      {
        FilePlan plan;
        for (uint64_t n = random.between(1, 6); n > 0; --n) addPackage(random, key, plan, w, r, seed);
        plan.commit();
      }
      const std::string reloaded = inChildProcess([] {
        PackageDatabase db;
        openDatabase(db, true, "i386");
        std::vector<const InstalledPackage*> all;
        for (const auto& p : db.packages) all.push_back(p.get());
        return dump(all);
      });
      std::vector<const InstalledPackage*> expected;
      for (const auto& e : w.expected) expected.push_back(e.get());
      const std::string want = dump(expected);
      r.equal(reloaded, want, replayHint(seed));
      if (reloaded != want) break;
    }
    return r.finish();
  });
  EXPECT_EQ(rc, 0) << fileText(shared.file("report"));
}

}  // namespace
}  // namespace qv::test
