// make-media netboot: a kernel and an initramfs from which QEMU or a PXE
// loader boots straight into the installer.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "cpio_archive.h"
#include "kernel_package.h"
#include "media_commands.h"
#include "module_plan.h"

#ifndef QV_DEFAULT_INSTALLER
#define QV_DEFAULT_INSTALLER ""
#endif
#ifndef QV_DEFAULT_PREINIT
#define QV_DEFAULT_PREINIT ""
#endif
#ifndef QV_DEFAULT_KERNEL_CACHE
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif

namespace qv {

namespace {

const char kHelp[] =
    "Usage: make-media netboot --kernel-deb auto|FILE [--type net|cdrom] [--add PATH=SRC]...\n"
    "                          [--preload MODULE]... [--installer FILE] [--preinit FILE]\n"
    "                          [--cache DIR] [--without-drivers] -o DIR\n"
    "Writes DIR/vmlinuz, DIR/initrd.img (cpio, gzip) and DIR/kernel-release.\n"
    "  --kernel-deb   a Debian linux-image package file, or auto: Debian's current\n"
    "                 linux-image-*-amd64, fetched with apt-get download into the cache\n"
    "  --type         the installation type written to /TYPE; without it, no /TYPE\n"
    "  --add          a further file at PATH in the image, copied from SRC\n"
    "  --preload      a module (and what it needs) for the pre-init to load\n"
    "  --installer    the static installer to place as /sbin/init (default: this build's)\n"
    "  --preinit      the static pre-init to place as /init (default: this build's)\n"
    "  --cache        where fetched and unpacked kernel packages are kept\n"
    "                 (default: " QV_DEFAULT_KERNEL_CACHE ")\n"
    "  --without-drivers\n"
    "                 leave out the disk-driver and USB list modules, for a network\n"
    "                 installation image whose drivers come from the server's drivers\n"
    "                 package (make-media drivers); the modules they need stay, for\n"
    "                 the pre-init, and so does a listed module a --preload needs\n";

struct Options {
  std::string kernelDeb, type, output;
  std::string installer = QV_DEFAULT_INSTALLER;
  std::string preinit = QV_DEFAULT_PREINIT;
  std::string cache = QV_DEFAULT_KERNEL_CACHE;
  std::vector<std::pair<std::string, std::string>> additions;
  std::vector<std::string> preloads;
  bool withoutDrivers = false;
};

// 0: parsed; otherwise the exit status.
int parse(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return -1;
    }
    if (a == "--without-drivers") {
      o.withoutDrivers = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "make-media netboot: %s needs a value\n%s", a.c_str(), kHelp);
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--kernel-deb") {
      o.kernelDeb = v;
    } else if (a == "--type") {
      if (v != "net" && v != "cdrom") {
        std::fprintf(stderr, "make-media netboot: --type is net or cdrom\n");
        return 2;
      }
      o.type = v;
    } else if (a == "--add") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        std::fprintf(stderr, "make-media netboot: --add wants PATH=SRC\n");
        return 2;
      }
      o.additions.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--preload") {
      o.preloads.push_back(v);
    } else if (a == "--installer") {
      o.installer = v;
    } else if (a == "--preinit") {
      o.preinit = v;
    } else if (a == "--cache") {
      o.cache = v;
    } else if (a == "-o") {
      o.output = v;
    } else {
      std::fprintf(stderr, "make-media netboot: unknown option %s\n%s", a.c_str(), kHelp);
      return 2;
    }
  }
  if (o.kernelDeb.empty() || o.output.empty()) {
    std::fprintf(stderr, "make-media netboot: --kernel-deb and -o are needed\n%s", kHelp);
    return 2;
  }
  if (o.installer.empty() || o.preinit.empty()) {
    std::fprintf(stderr, "make-media netboot: this build has no static installer; name --installer and --preinit\n");
    return 2;
  }
  return 0;
}

bool readBytes(const std::string& path, std::vector<uint8_t>& bytes, mode_t* mode = nullptr) {
  std::string text;
  struct stat st;
  if (!readWholeFile(path, text) || ::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return false;
  }
  bytes.assign(text.begin(), text.end());
  if (mode) *mode = st.st_mode & 07777;
  return true;
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !writeFully(fd.get(), bytes.data(), bytes.size())) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

std::string inArchive(const std::string& path) {
  size_t start = path.find_first_not_of('/');
  return start == std::string::npos ? std::string() : path.substr(start);
}

}  // namespace

int runNetbootCommand(int argc, char** argv) {
  Options o;
  int parsed = parse(argc, argv, o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  media::KernelTree kernel;
  if (!media::prepareKernel(o.kernelDeb, o.cache, kernel)) return 1;
  media::ModulePlan plan;
  if (!media::planModules(kernel.moduleDirectory, o.preloads, plan)) return 1;
  std::vector<std::string> keptForPreinit;
  size_t leftOut = o.withoutDrivers ? media::leaveOutDriverLists(plan, keptForPreinit) : 0;

  media::CpioArchive image;
  // floppy: where the installer mounts the floppy disk, the CD-ROM and the
  // staging area; it makes no mount point of its own.
  for (const char* dir : {"dev", "proc", "sys", "tmp", "etc", "sbin", "floppy"}) image.addDirectory(dir);
  // The kernel opens the console for init before anything is mounted.
  image.addCharDevice("dev/console", 5, 1);
  std::vector<uint8_t> bytes;
  if (!readBytes(o.installer, bytes)) return 1;
  image.addFile("sbin/init", bytes, 0755);
  if (!readBytes(o.preinit, bytes)) return 1;
  image.addFile("init", bytes, 0755);
  if (!o.type.empty()) image.addFile("TYPE", std::vector<uint8_t>(o.type.begin(), o.type.end()));
  std::string moduleRoot = "lib/modules/" + kernel.release + "/";
  for (const auto& p : plan.placements) {
    if (!readBytes(kernel.moduleDirectory + "/" + p.source, bytes)) return 1;
    image.addFile(moduleRoot + p.imagePath, bytes);
  }
  std::string list;
  for (const std::string& m : plan.preinitModules) list += m + "\n";
  image.addFile("etc/preinit-modules", std::vector<uint8_t>(list.begin(), list.end()));
  for (const auto& [path, source] : o.additions) {
    mode_t mode = 0644;
    if (inArchive(path).empty() || !readBytes(source, bytes, &mode)) return 1;
    image.addFile(inArchive(path), bytes, mode);
  }

  ::mkdir(o.output.c_str(), 0755);
  if (!image.writeGzip(o.output + "/initrd.img")) return 1;
  if (!readBytes(kernel.image, bytes) || !writeBytes(o.output + "/vmlinuz", bytes)) return 1;
  std::string release = kernel.release + "\n";
  if (!writeBytes(o.output + "/kernel-release", std::vector<uint8_t>(release.begin(), release.end()))) return 1;

  std::printf("kernel %s: %zu module files, %zu for the pre-init, %zu list paths without a module\n",
              kernel.release.c_str(), plan.placements.size(), plan.preinitModules.size(), plan.absent.size());
  for (const std::string& u : plan.unloadable) std::printf("  not loadable before the lists: %s\n", u.c_str());
  if (o.withoutDrivers) {
    std::printf("  left out for the drivers package: %zu disk-driver and USB list module files\n", leftOut);
    for (const std::string& k : keptForPreinit) std::printf("  kept for the pre-init: %s\n", k.c_str());
  }
  return 0;
}

}  // namespace qv
