// make-media drivers: the drivers package of a network installation, the
// disk-driver and USB list modules of one kernel in a signed package that
// the installer installs into its own running root before it loads those
// lists. Written by the same code as lpk build, from a staging tree.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_time.h"
#include "kernel_package.h"
#include "media_commands.h"
#include "media_messages.h"
#include "module_plan.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"
#include "staging_tree.h"

#ifndef QV_DEFAULT_KERNEL_CACHE
// Must be a string literal, also when the build defines it, because the help text of --cache joins
// it to its neighbours at compile time.
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif

namespace qv {

namespace {

// The help texts of --name and --version spell out these two defaults by hand, so a change here
// needs the same change there.
constexpr char kDefaultName[] = "quorvant-drivers";
constexpr char kDefaultVersion[] = "1.0";

// Checks the arguments, then reads the key, prepares the kernel, plans its modules, stages the
// chosen ones and packs the staging tree into a signed package. Bad arguments end in run.usage,
// later failures in run.fail or a plain kExitFailure. The output file is written last, from a
// package already complete in memory, so an earlier failure never touches it.
int runDrivers(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  if (!a.operands().empty()) return media::refuseOperands(run, a);
  if (a.value("kernel-deb").empty()) return run.usage("missing --kernel-deb auto|FILE");
  const std::string& output = a.value("output");
  if (output.empty()) return run.usage("missing -o FILE");
  std::string keyFile = keyFileArgument(a.value("key"));
  if (keyFile.empty()) return run.usage("missing --key KEYFILE (or LPK_KEY_FILE)");

  std::string error;
  // has() decides, not an empty value, so an explicitly empty --name goes to validPackageName
  // instead of quietly becoming the default. --version works the same way with parseVersion.
  Package package(a.has("name") ? a.value("name") : kDefaultName);
  if (!validPackageName(package.name, error)) return run.usage(error);
  std::string version = a.has("version") ? a.value("version") : kDefaultVersion;
  if (!parseVersion(version, package.version))
    return run.usage("bad version '" + version + "': " + kVersionForm);
  if (!media::packageBuildTime(package.buildTime)) return run.usage(media::buildTimeFault());
  // The key first: a kernel is not fetched for a package that cannot be signed.
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return run.fail(error);

  media::KernelTree kernel;
  // Fills in the release, which names the package's module directory and appears in its
  // description, and the directory the module files are copied from.
  if (!media::prepareKernel(a.value("kernel-deb"),
                            a.has("cache") ? a.value("cache") : QV_DEFAULT_KERNEL_CACHE, kernel))
    return kExitFailure;
  media::ModulePlan plan;
  if (!media::planModules(kernel.moduleDirectory, {}, plan)) return kExitFailure;
  package.description = "disk and USB drivers for kernel " + kernel.release;

  // Declared outside the block because they are used after the staging tree has gone out of scope.
  Bytes file;
  size_t modules = 0, entries = 0;
  {
    media::StagingTree staging;
    if (!staging.make("make-media-drivers", error)) return run.fail(error);
    // Relative to the staging tree, with no leading slash. For a release "6.1.0" and an imagePath
    // "usb/a.ko" the file is staged as "lib/modules/6.1.0/usb/a.ko"; its source path below the
    // kernel's module directory may differ.
    std::string moduleRoot = "lib/modules/" + kernel.release + "/";
    for (const media::ModulePlan::Placement& p : plan.placements) {
      // The plan can also place modules that are not on the driver lists; these are left out and
      // not counted.
      if (!p.driverList) continue;
      if (!staging.addFile(moduleRoot + p.imagePath, kernel.moduleDirectory + "/" + p.source,
                           error))
        return run.fail(error);
      ++modules;
    }
    // A package without any of these modules would give the installer nothing to load, so the
    // command stops before packing and signing.
    if (modules == 0)
      return run.fail("kernel " + kernel.release +
                      " has none of the disk-driver and USB list modules");
    if (!writePackageFile(package, false, kPackageMagic, staging.path(), key, file, entries, error))
      return run.fail(error);
  }
  if (!writeOutputFile(output, file, error)) return run.fail(error);
  // Reports the number of modules staged, not the entries count that writePackageFile receives.
  media::printResult("%s: %s, kernel %s, %zu module files\n", output.c_str(),
                     fullName(package).c_str(), kernel.release.c_str(), modules);
  return kExitOk;
}

}  // namespace

// The command is built on the first call, and later calls return the same object. The option names
// in its table must match the strings runDrivers looks up, such as "cache" and "version".
const ToolCommand& driversCommand() {
  static const ToolCommand command{
      "drivers",
      "the drivers package a network installation gets",
      "--kernel-deb auto|FILE --key KEYFILE -o FILE\n"
      "  [--cache DIR] [--name NAME] [--version TEXT] [--quiet]",
      "Writes a signed package holding the kernel's modules of the installer's\n"
      "disk-driver and USB lists, at lib/modules/RELEASE/<list path> as a netboot\n"
      "image places them. A network installation installs it into the running\n"
      "installer (direct mode) and then loads those lists; install-server hands it\n"
      "out by the kernel release the machine names (--drivers RELEASE=FILE, RELEASE\n"
      "as make-media netboot writes it to DIR/kernel-release). Made for images of\n"
      "make-media netboot --without-drivers.\n",
      {media::kKernelDebOption,
       media::kSigningKeyOption,
       {"output", 'o', OptionKind::Value, "FILE", "the package file to write"},
       {"cache", 0, OptionKind::Value, "DIR",
        "where fetched and unpacked kernel packages are kept\n"
        "(default: " QV_DEFAULT_KERNEL_CACHE ")"},
       {"name", 0, OptionKind::Value, "NAME", "package name (default: quorvant-drivers)"},
       {"version", 0, OptionKind::Value, "TEXT", "package version (default: 1.0)"},
       media::kQuietOption},
      "The build time is SOURCE_DATE_EPOCH when set, else now.\n",
      runDrivers};
  return command;
}

}  // namespace qv
