/*
 * Builds a netboot image from its settings: a kernel, an initramfs and a file with the kernel's
 * release. writeNetbootImage prepares the kernel tree, has the modules planned, and collects
 * programs, modules and additions in a CpioArchive. The output directory is touched only after all
 * of these have been gathered, so a missing module or source file ends the run before any output
 * is written. A summary taken from the plan is printed last.
 */
#include "netboot_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/io.h"
#include "base/unique_fd.h"
#include "cpio_archive.h"
#include "kernel_package.h"
#include "media_messages.h"
#include "module_plan.h"
#include "static_program.h"

namespace qv::media {

const char* const kPreloadedWherePresent[] = {"nls_ascii"};
const char kCdromFileSystemModule[] = "isofs";

namespace {

// Fills bytes only when both the read and the stat succeed. A caller that passes mode also gets
// the file's permission bits.
bool readBytes(const std::string& path, std::vector<uint8_t>& bytes, mode_t* mode = nullptr) {
  std::string text;
  struct stat st;
  if (!readWholeFile(path, text) || ::stat(path.c_str(), &st) != 0) {
    reportFileProblem(path);
    return false;
  }
  bytes.assign(text.begin(), text.end());
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (mode) *mode = st.st_mode & 07777;
  return true;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // An existing file is emptied and keeps its mode; 0644, less the umask, applies only to a new
  // one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !writeFully(fd.get(), bytes.data(), bytes.size())) {
    reportFileProblem(path);
    return false;
  }
  return true;
}

// Archive paths have no leading slash: "/etc/x" and "//etc/x" both become "etc/x". A path of
// slashes alone becomes empty, which the caller refuses.
std::string inArchive(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

}  // namespace

bool writeNetbootImage(const NetbootSettings& settings, const std::string& directory) {
  KernelTree kernel;
  if (!prepareKernel(settings.kernelDeb, settings.cache, kernel)) return false;
  // A CD-ROM image reads its CD by itself: isofs with what it needs.
  std::vector<std::string> wherePresent;
  // Asked for as "where present" and not as a preload, because a preload without a module file
  // would fail the build, while the kernel may have iso9660 built in.
  if (settings.type == "cdrom") wherePresent.push_back(kCdromFileSystemModule);
  wherePresent.insert(wherePresent.end(), std::begin(kPreloadedWherePresent),
                      std::end(kPreloadedWherePresent));
  ModulePlan plan;
  if (!planModules(kernel.moduleDirectory, settings.preloads, plan, wherePresent)) return false;
  std::vector<std::string> keptForPreinit;
  // Has to come after planModules, which fills the pre-init list it consults, and before the
  // placements are copied into the archive.
  size_t leftOut = settings.withoutDrivers ? leaveOutDriverLists(plan, keptForPreinit) : 0;

  CpioArchive image;
  // floppy: where the installer mounts the floppy disk, the CD-ROM and the
  // staging area; it makes no mount point of its own.
  for (const char* dir : {"dev", "proc", "sys", "tmp", "etc", "sbin", "floppy"})
    image.addDirectory(dir);
  // The kernel opens the console for init before anything is mounted.
  image.addCharDevice("dev/console", 5, 1);
  std::vector<uint8_t> bytes;
  if (!readStrippedProgram(settings.installer, bytes)) return false;
  image.addFile("sbin/init", bytes, 0755);
  if (!readStrippedProgram(settings.preinit, bytes)) return false;
  // Linux starts /init of an initramfs first, so the pre-init gets this name and the installer the
  // other.
  image.addFile("init", bytes, 0755);
  if (!settings.type.empty())
    image.addFile("TYPE", std::vector<uint8_t>(settings.type.begin(), settings.type.end()));
  std::string moduleRoot = "lib/modules/" + kernel.release + "/";
  for (const auto& p : plan.placements) {
    // Read from the source path but stored under the image path, which is how a substitute ends up
    // where the installer's list expects it.
    if (!readBytes(kernel.moduleDirectory + "/" + p.source, bytes)) return false;
    image.addFile(moduleRoot + p.imagePath, bytes);
  }
  std::string list;
  // One path a line, in load order and relative to the module directory, as planModules left them.
  for (const std::string& m : plan.preinitModules) list += m + "\n";
  image.addFile("etc/preinit-modules", std::vector<uint8_t>(list.begin(), list.end()));
  for (const auto& [path, source] : settings.additions) {
    // readBytes replaces this with the source file's own mode, so an added script stays
    // executable.
    mode_t mode = 0644;
    if (inArchive(path).empty() || !readBytes(source, bytes, &mode)) return false;
    image.addFile(inArchive(path), bytes, mode);
  }

  // An existing directory is fine. Only the last part of the path is created, so its parent must
  // exist.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    reportFileProblem(directory);
    return false;
  }
  if (!image.writeGzip(directory + "/initrd.img")) return false;
  if (!readBytes(kernel.image, bytes) || !writeBytes(directory + "/vmlinuz", bytes)) return false;
  std::string release = kernel.release + "\n";
  if (!writeBytes(directory + "/kernel-release",
                  std::vector<uint8_t>(release.begin(), release.end())))
    return false;

  // The first count is taken after leaveOutDriverLists, so it does not include the files left out.
  printResult(
      "kernel %s: %zu module files, %zu for the pre-init, %zu list paths without a module\n",
      kernel.release.c_str(), plan.placements.size(), plan.preinitModules.size(),
      plan.absent.size());
  for (const std::string& u : plan.unloadable)
    printResult("  not loadable before the lists: %s\n", u.c_str());
  // Only a missing isofs draws a caution. The comparison works because notPreloaded keeps names as
  // they were asked for.
  for (const std::string& m : plan.notPreloaded)
    if (m == kCdromFileSystemModule)
      reportCaution("kernel " + kernel.release + " has no " + m +
                    " module: the installer reads the CD only where the kernel has iso9660 built in");
  if (settings.withoutDrivers) {
    printResult("  left out for the drivers package: %zu disk-driver and USB list module files\n",
                leftOut);
    for (const std::string& k : keptForPreinit)
      printResult("  kept for the pre-init: %s\n", k.c_str());
  }
  return true;
}

}  // namespace qv::media
