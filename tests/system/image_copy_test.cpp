#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/unique_fd.h"
#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "package_shelf.h"
#include "pkg/file_plan.h"
#include "pkg/install_orchestration.h"
#include "pkg/package_database.h"
#include "sandbox.h"

namespace qv::test {
namespace {

// Counts what the reader copies.
class CountingSink final : public ByteSink {
 public:
  bool write(const uint8_t*, size_t n) override {
    bytes += n;
    return true;
  }
  size_t bytes = 0;
};

// The copy of a stream is needed exactly when something can keep it: the
// stored image of a package or bundle that keeps its file, or the boot image
// when "bootimage" is set and the package (or, for a bundle, possibly a
// member) can serve as one. The engine is told once, right after the header,
// while everything is still copied to the copy target as it is read; the
// install goes on as before.
TEST(ImageCopy, NeededExactlyWhenSomethingCanKeepIt) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  const std::string plain = shelf.build("plain", "1.0", {{"bin/p", "p\n"}});
  const std::string keeper = shelf.build("keeper", "1.0", {{"bin/k", "k\n"}}, "--keep-image");
  const std::string loader = shelf.build("loader", "1.0", {{"boot/l", "l\n"}}, "--flags 1");
  const std::string second =
      shelf.build("second", "1.0", {{"bin/s", "s\n"}}, "--keep-image --second-kind");
  const std::string member = shelf.build("member", "1.0", {{"bin/m", "m\n"}});
  const std::string keptBundle = shelf.bundle("kept", "1.0", {member});
  const std::string bareBundle = shelf.bundle("bare", "1.0", {member}, "--no-keep-image");
  struct Case {
    const char* what;
    std::string file;
    bool bootImageSet;
    const char* told;  // what the engine was told, in order
    const char* kept;  // whether the install then kept the copy
  } cases[] = {
      {"a plain package", plain, false, "n", "n"},
      {"a plain package, the variable set", plain, true, "n", "n"},
      {"a package that keeps its file", keeper, false, "y", "y"},
      {"a boot-image package, the variable set", loader, true, "y", "y"},
      {"a boot-image package without the variable", loader, false, "n", "n"},
      {"a file of the second kind keeps no image", second, false, "n", "n"},
      {"a bundle that keeps its file", keptBundle, false, "y", "y"},
      {"a bundle that keeps nothing", bareBundle, false, "n", "n"},
      // Its members are not read yet when the engine is told.
      {"a bundle whose members may hold the boot image", bareBundle, true, "y", "n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions o;
    o.readOnlyBinds = {shelf.path()};
    SandboxRun run = runWithOutput(o, [&] {
      SandboxReport r;
      makeDirectories("/flash/var/pdb");
      if (c.bootImageSet) ::setenv("bootimage", "1", 1);
      UniqueFd fd(::open(c.file.c_str(), O_RDONLY | O_CLOEXEC));
      FdSource input(fd.get());
      CountingSink copy;
      std::string told;
      const CopyNeed copyNeeded = [&](bool needed) { told += needed ? "y" : "n"; };
      PackageDatabase database;
      database.quiet = true;
      database.architecture = "i386";
      FilePlan plan;
      std::string imageDirectory;
      bool bootImage = false;
      int result = installStream(database, plan, input, {InstallFinding::Upgrade}, {}, &copy,
                                 imageDirectory, bootImage, nullptr, &copyNeeded);
      r.equal(std::to_string(result), "0", "installed");
      r.equal(told, c.told, "what the engine was told");
      const bool kept = !imageDirectory.empty() || bootImage;
      r.equal(kept ? "y" : "n", c.kept, "whether the copy is kept");
      r.equal(std::to_string(copy.bytes), std::to_string(fileText(c.file).size()),
              "every byte reached the copy target");
      return r.finish();
    });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.report, "");
  }
}

// Through a whole install job: images that are kept are the whole file, and
// an install that keeps nothing leaves no "/flash/image" behind.
TEST(ImageCopy, KeptCopiesAreWholeAndOthersLeaveNothing) {
  QV_REQUIRE_SANDBOX();
  PackageShelf shelf;
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + "\n";
  const std::string keeper = shelf.build("keeper", "1.0", {{"bin/k", big}}, "--keep-image");
  const std::string plain = shelf.build("plain", "1.0", {{"bin/p", big}});
  SandboxOptions o;
  o.readOnlyBinds = {shelf.path()};
  SandboxRun run = runWithOutput(o, [&] {
    SandboxReport r;
    makeDirectories("/flash/var/pdb");
    r.equal(std::to_string(runInstallJob(keeper)), "0", "keeper installed");
    r.check(fileText("/flash/var/pdb/keeper/image") == fileText(keeper), "the stored image is whole");
    r.equal(std::to_string(runInstallJob(plain)), "0", "plain installed");
    r.check(::access("/flash/image", F_OK) != 0, "no /flash/image");
    r.check(::access("/flash/var/pdb/plain/image", F_OK) != 0, "no stored image of plain");
    r.check(fileText("/flash/bin/p") == big, "plain's file");
    return r.finish();
  });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.report, "");
}

}  // namespace
}  // namespace qv::test
