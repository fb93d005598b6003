// make-media demo-packages: the package set of a small router system that
// boots from the installed disk. "system" holds Debian's kernel with an
// initramfs that mounts the data partition as the root, busybox as init and
// shell tools, bash for the post-installation script, and extlinux, which
// rc.postinstall installs onto the boot partition; "quorvant-base" and
// "demo-routing" (which needs the base) add configuration and start-up
// steps. Everything comes from Debian's packages, fetched like the kernel
// and unpacked into the cache; nothing is installed on the build machine.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/io.h"
#include "cpio_archive.h"
#include "debian_package.h"
#include "kernel_package.h"
#include "media_commands.h"
#include "media_messages.h"
#include "module_plan.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "staging_tree.h"

#ifndef QV_DEFAULT_KERNEL_CACHE
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif
#ifndef QV_DEMO_SYSTEM_FILES
#define QV_DEMO_SYSTEM_FILES ""
#endif
#ifndef QV_DEFAULT_BOOT_SECTOR_REDIRECT
#define QV_DEFAULT_BOOT_SECTOR_REDIRECT ""
#endif

namespace qv {

namespace {

// The drivers the initramfs loads (with what they need, in order): the
// machine's disk controllers, the disk, and the file system.
const char* const kBootModules[] = {"ahci", "ata_piix", "sd_mod", "ext4"};

// The installed system's dynamic loader and C library (extlinux is the one
// program that needs them): where they go, where libc6 has them. Packages
// carry no symbolic links, so the loader is a copy at the path programs name.
const char* const kLibraries[][2] = {
    {"lib64/ld-linux-x86-64.so.2", "lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"},
    {"lib/x86_64-linux-gnu/libc.so.6", "lib/x86_64-linux-gnu/libc.so.6"}};

struct Inputs {
  media::KernelTree kernel;
  std::vector<std::string> bootModules;       // load order, relative to the module directory
  std::string busybox, bash, extlinux, libc;  // unpacked Debian trees
  std::string files, redirect;
};

bool readBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  std::string text;
  if (!readWholeFile(path, text)) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  bytes.assign(text.begin(), text.end());
  return true;
}

// The initramfs: busybox, the modules, the list of them in load order, and
// the script that mounts the root.
bool writeInitramfs(const Inputs& in, const std::string& path, std::string& error) {
  media::CpioArchive image;
  for (const char* dir : {"bin", "dev", "etc", "proc", "sys", "newroot"}) image.addDirectory(dir);
  // The kernel opens the console for init before anything is mounted.
  image.addCharDevice("dev/console", 5, 1);
  std::vector<uint8_t> bytes;
  if (!readBytes(in.busybox + "/bin/busybox", bytes, error)) return false;
  image.addFile("bin/busybox", bytes, 0755);
  if (!readBytes(in.files + "/initramfs-init", bytes, error)) return false;
  image.addFile("init", bytes, 0755);
  std::string list;
  const std::string moduleRoot = "lib/modules/" + in.kernel.release + "/";
  for (const std::string& module : in.bootModules) {
    if (!readBytes(in.kernel.moduleDirectory + "/" + module, bytes, error)) return false;
    image.addFile(moduleRoot + module, bytes);
    list += module + "\n";
  }
  image.addFile("etc/modules", std::vector<uint8_t>(list.begin(), list.end()));
  if (!image.writeGzip(path)) {
    error = "cannot write the initramfs";
    return false;
  }
  return true;
}

bool stageSystem(const Inputs& in, media::StagingTree& tree, std::string& error) {
  struct Copy {
    std::string path, source;
    mode_t mode;
  };
  std::vector<Copy> copies = {
      {"boot/vmlinuz", in.kernel.image, 0644},
      {"boot/extlinux.conf", in.files + "/extlinux.conf", 0644},
      {"bin/busybox", in.busybox + "/bin/busybox", 0755},
      {"bin/bash", in.bash + "/bin/bash-static", 0755},
      {"sbin/extlinux", in.extlinux + "/usr/bin/extlinux", 0755},
      {"lib/quorvant/boot-sector-redirect.so", in.redirect, 0755},
      {"etc/inittab", in.files + "/inittab", 0644},
      {"etc/profile", in.files + "/profile", 0644},
      {"etc/rc.d/rc.startup", in.files + "/rc.startup", 0755},
      {"etc/rc.d/rc.shutdown", in.files + "/rc.shutdown", 0755},
      {"etc/rc.d/rc.postinstall", in.files + "/rc.postinstall", 0755},
      // Packages carry files only; this one makes the mount point, which
      // also receives the devices of a confined build.
      {"dev/README", in.files + "/dev-README", 0644},
  };
  for (const auto& [path, source] : kLibraries)
    copies.push_back({path, in.libc + "/" + source, 0755});
  for (const Copy& c : copies)
    if (!tree.addFile(c.path, c.source, error, c.mode)) return false;
  if (!writeInitramfs(in, tree.path() + "/boot/initrd.img", error)) return false;
  return tree.addBytes("etc/quorvant-release", "Quorvant demo system 1.0\n", 0644, error);
}

// One signed package of the staged tree.
bool writePackage(const Package& package, const media::StagingTree& tree, const PrivateKey& key,
                  const std::string& output, std::string& error) {
  Bytes file;
  size_t entries = 0;
  if (!writePackageFile(package, false, kPackageMagic, tree.path(), key, file, entries, error) ||
      !writeOutputFile(output, file, error))
    return false;
  media::printResult("%s: %s, %zu bytes\n", output.c_str(), fullName(package).c_str(), file.size());
  return true;
}

struct DemoPackage {
  const char* name;
  const char* version;
  const char* description;
  std::vector<const char*> depends;
  // path, content (or, for a start-up step, the file of --files), mode
  struct Entry {
    const char* path;
    const char* text;
    bool fromFiles;
    mode_t mode;
  };
  std::vector<Entry> entries;
};

const DemoPackage kSmallPackages[] = {
    {"quorvant-base",
     "1.0",
     "demo router base: interfaces",
     {},
     {{"etc/base.conf", "interfaces ether1 ether2\n", false, 0644},
      {"etc/rc.d/start.d/10-interfaces", "10-interfaces", true, 0755}}},
    {"demo-routing",
     "1.2",
     "demo router routing table",
     {"quorvant-base"},
     {{"etc/routing.conf", "route 0.0.0.0/0 via ether1\n", false, 0644},
      {"etc/rc.d/start.d/20-routing", "20-routing", true, 0755}}},
};

bool buildSmallPackage(const DemoPackage& d, const Inputs& in, uint32_t buildTime,
                       const PrivateKey& key, const std::string& directory, std::string& error) {
  Package package(d.name);
  parseVersion(d.version, package.version);
  package.buildTime = buildTime;
  package.description = d.description;
  for (const char* dep : d.depends) package.deps.push_back(PackageRef{dep});
  media::StagingTree tree;
  if (!tree.make("make-media-demo", error)) return false;
  for (const DemoPackage::Entry& e : d.entries) {
    bool staged = e.fromFiles ? tree.addFile(e.path, in.files + "/" + e.text, error, e.mode)
                              : tree.addBytes(e.path, e.text, e.mode, error);
    if (!staged) return false;
  }
  return writePackage(package, tree, key, directory + "/" + d.name + "-" + d.version + ".lpk",
                      error);
}

int runDemoPackages(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  if (!a.operands().empty()) return media::refuseOperands(run, a);
  if (a.value("kernel-deb").empty()) return run.usage("missing --kernel-deb auto|FILE");
  const std::string& directory = a.value("output");
  if (directory.empty()) return run.usage("missing -o DIR");
  const std::string keyFile = keyFileArgument(a.value("key"));
  if (keyFile.empty()) return run.usage("missing --key KEYFILE (or LPK_KEY_FILE)");
  Inputs in;
  in.files = a.has("files") ? a.value("files") : QV_DEMO_SYSTEM_FILES;
  in.redirect = a.has("redirect") ? a.value("redirect") : QV_DEFAULT_BOOT_SECTOR_REDIRECT;
  if (in.files.empty() || in.redirect.empty())
    return run.usage(
        "this build names no system files or redirection library; give --files and --redirect");
  uint32_t buildTime = 0;
  if (!media::packageBuildTime(buildTime)) return run.usage(media::buildTimeFault());
  // The key first: nothing is fetched for packages that cannot be signed.
  std::string error;
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return run.fail(error);

  const std::string cache = a.has("cache") ? a.value("cache") : QV_DEFAULT_KERNEL_CACHE;
  if (!media::prepareKernel(a.value("kernel-deb"), cache, in.kernel)) return kExitFailure;
  media::ModulePlan plan;
  const std::vector<std::string> preloads(std::begin(kBootModules), std::end(kBootModules));
  if (!media::planModules(in.kernel.moduleDirectory, preloads, plan)) return kExitFailure;
  in.bootModules = plan.preinitModules;
  if (!media::prepareDebianPackage("busybox-static", cache, in.busybox) ||
      !media::prepareDebianPackage("bash-static", cache, in.bash) ||
      !media::prepareDebianPackage("extlinux", cache, in.extlinux) ||
      !media::prepareDebianPackage("libc6", cache, in.libc))
    return kExitFailure;

  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    media::reportFileProblem(directory);
    return kExitFailure;
  }
  {
    Package system("system");
    parseVersion("1.0", system.version);
    system.buildTime = buildTime;
    system.description = "Quorvant demo system, kernel " + in.kernel.release;
    media::StagingTree tree;
    if (!tree.make("make-media-demo", error) || !stageSystem(in, tree, error) ||
        !writePackage(system, tree, key, directory + "/system-1.0.lpk", error))
      return run.fail(error);
  }
  for (const DemoPackage& d : kSmallPackages)
    if (!buildSmallPackage(d, in, buildTime, key, directory, error)) return run.fail(error);
  return kExitOk;
}

}  // namespace

const ToolCommand& demoPackagesCommand() {
  static const ToolCommand command{
      "demo-packages",
      "the package set of a small router system that boots from disk",
      "--kernel-deb auto|FILE --key KEYFILE -o DIR\n"
      "  [--cache DIR] [--files DIR]\n"
      "  [--redirect FILE] [--quiet]",
      "Writes DIR/system-1.0.lpk, DIR/quorvant-base-1.0.lpk and\n"
      "DIR/demo-routing-1.2.lpk, signed: a small router system that boots from the\n"
      "installed disk. system holds the kernel and an initramfs that mounts the data\n"
      "partition as the root (on the boot partition, with extlinux.conf), busybox\n"
      "(init, shell, tools), bash, and extlinux, which its rc.postinstall installs onto\n"
      "the boot partition. The start-up prints \"Quorvant router ready\" and offers a\n"
      "shell on the serial console.\n",
      {{"kernel-deb", 0, OptionKind::Value, "auto|FILE",
        "a Debian linux-image package file, or auto: Debian's\n"
        "current linux-image-*-amd64"},
       media::kSigningKeyOption,
       {"output", 'o', OptionKind::Value, "DIR", "the directory to write the package files into"},
       {"cache", 0, OptionKind::Value, "DIR",
        "where fetched and unpacked Debian packages are kept\n"
        "(default: " QV_DEFAULT_KERNEL_CACHE ")"},
       {"files", 0, OptionKind::Value, "DIR",
        "the system's scripts and settings\n(default: " QV_DEMO_SYSTEM_FILES ")"},
       {"redirect", 0, OptionKind::Value, "FILE",
        "the boot-sector write redirection library\n(default: this build's)"},
       media::kQuietOption},
      "Debian's busybox-static, bash-static, extlinux and libc6 are fetched with\n"
      "apt-get download into the cache, once. The build time is SOURCE_DATE_EPOCH when\n"
      "set, else now.\n",
      runDemoPackages};
  return command;
}

}  // namespace qv
