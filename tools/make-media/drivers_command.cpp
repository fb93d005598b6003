// make-media drivers: the drivers package of a network installation, the
// disk-driver and USB list modules of one kernel in a signed package that
// the installer installs into its own running root before it loads those
// lists. Written by the same code as lpk build, from a staging tree.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "kernel_package.h"
#include "media_commands.h"
#include "module_plan.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"
#include "staging_tree.h"

#ifndef QV_DEFAULT_KERNEL_CACHE
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif

namespace qv {

namespace {

constexpr char kDefaultName[] = "quorvant-drivers";
constexpr char kDefaultVersion[] = "1.0";

const char kHelp[] =
    "Usage: make-media drivers --kernel-deb auto|FILE --key KEYFILE -o FILE [--cache DIR]\n"
    "                          [--name NAME] [--version TEXT]\n"
    "Writes a signed package holding the kernel's modules of the installer's\n"
    "disk-driver and USB lists, at lib/modules/RELEASE/<list path> as a netboot\n"
    "image places them. A network installation installs it into the running\n"
    "installer (direct mode) and then loads those lists; install-server hands it\n"
    "out by the kernel release the machine names (--drivers RELEASE=FILE, RELEASE\n"
    "as make-media netboot writes it to DIR/kernel-release). Made for images of\n"
    "make-media netboot --without-drivers.\n"
    "  --kernel-deb   a Debian linux-image package file, or auto: Debian's current\n"
    "                 linux-image-*-amd64, fetched with apt-get download into the cache\n"
    "  --key          the private key to sign with, readable by its owner only\n"
    "                 (default: $LPK_KEY_FILE)\n"
    "  --name         package name (default: quorvant-drivers)\n"
    "  --version      package version (default: 1.0)\n"
    "  --cache        where fetched and unpacked kernel packages are kept\n"
    "                 (default: " QV_DEFAULT_KERNEL_CACHE
    ")\n"
    "  -o             the package file to write\n"
    "The build time is SOURCE_DATE_EPOCH when set, else now.\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "make-media drivers: %s\nTry 'make-media drivers --help'.\n",
               message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "make-media drivers: %s\n", message.c_str());
  return 1;
}

}  // namespace

int runDriversCommand(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  if (!cl.parse(argc, argv,
                {{"kernel-deb", true, false},
                 {"key", true, false},
                 {"o", true, false},
                 {"cache", true, false},
                 {"name", true, false},
                 {"version", true, false},
                 {"help", false, false},
                 {"h", false, false}},
                error))
    return usage(error);
  if (cl.has("help") || cl.has("h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!cl.positionals().empty()) return usage("unexpected argument '" + cl.positionals()[0] + "'");
  if (cl.value("kernel-deb").empty()) return usage("missing --kernel-deb auto|FILE");
  if (cl.value("o").empty()) return usage("missing -o FILE");
  std::string keyFile = keyFileArgument(cl.value("key"));
  if (keyFile.empty()) return usage("missing --key KEYFILE (or LPK_KEY_FILE)");

  Package package(cl.has("name") ? cl.value("name") : kDefaultName);
  if (!validPackageName(package.name, error)) return usage(error);
  std::string version = cl.has("version") ? cl.value("version") : kDefaultVersion;
  if (!parseVersion(version, package.version)) return usage("bad version '" + version + "'");
  if (!media::packageBuildTime(package.buildTime)) return usage("bad SOURCE_DATE_EPOCH");
  // The key first: a kernel is not fetched for a package that cannot be signed.
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return failure(error);

  media::KernelTree kernel;
  if (!media::prepareKernel(cl.value("kernel-deb"),
                            cl.has("cache") ? cl.value("cache") : QV_DEFAULT_KERNEL_CACHE, kernel))
    return 1;
  media::ModulePlan plan;
  if (!media::planModules(kernel.moduleDirectory, {}, plan)) return 1;
  package.description = "disk and USB drivers for kernel " + kernel.release;

  Bytes file;
  size_t modules = 0, entries = 0;
  {
    media::StagingTree staging;
    if (!staging.make("make-media-drivers", error)) return failure(error);
    std::string moduleRoot = "lib/modules/" + kernel.release + "/";
    for (const media::ModulePlan::Placement& p : plan.placements) {
      if (!p.driverList) continue;
      if (!staging.addFile(moduleRoot + p.imagePath, kernel.moduleDirectory + "/" + p.source,
                           error))
        return failure(error);
      ++modules;
    }
    if (modules == 0)
      return failure("kernel " + kernel.release +
                     " has none of the disk-driver and USB list modules");
    if (!writePackageFile(package, false, kPackageMagic, staging.path(), key, file, entries, error))
      return failure(error);
  }
  if (!writeOutputFile(cl.value("o"), file, error)) return failure(error);
  std::printf("%s: %s, kernel %s, %zu module files\n", cl.value("o").c_str(),
              fullName(package).c_str(), kernel.release.c_str(), modules);
  return 0;
}

}  // namespace qv
