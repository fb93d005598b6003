// make-media netboot: a kernel and an initramfs from which QEMU or a PXE
// loader boots straight into the installer.
#include <cstdio>
#include <string>

#include "media_commands.h"
#include "netboot_image.h"

namespace qv {

namespace {

const char kHelp[] =
    "Usage: make-media netboot --kernel-deb auto|FILE [--type net|cdrom] [--add PATH=SRC]...\n"
    "                          [--preload MODULE]... [--installer FILE] [--preinit FILE]\n"
    "                          [--cache DIR] [--without-drivers] -o DIR\n"
    "Writes DIR/vmlinuz, DIR/initrd.img (cpio, gzip) and DIR/kernel-release.\n"
    "  --kernel-deb   a Debian linux-image package file, or auto: Debian's current\n"
    "                 linux-image-*-amd64, fetched with apt-get download into the cache\n"
    "  --type         the installation type written to /TYPE; without it, no /TYPE;\n"
    "                 cdrom brings isofs (and what it needs) for the pre-init to load\n"
    "  --add          a further file at PATH in the image, copied from SRC\n"
    "  --preload      a module (and what it needs) for the pre-init to load; every\n"
    "                 image carries nls_ascii for it where the kernel has one\n"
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
  media::NetbootSettings image;
  std::string output;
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
      o.image.withoutDrivers = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "make-media netboot: %s needs a value\n%s", a.c_str(), kHelp);
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--kernel-deb") {
      o.image.kernelDeb = v;
    } else if (a == "--type") {
      if (v != "net" && v != "cdrom") {
        std::fprintf(stderr, "make-media netboot: --type is net or cdrom\n");
        return 2;
      }
      o.image.type = v;
    } else if (a == "--add") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        std::fprintf(stderr, "make-media netboot: --add wants PATH=SRC\n");
        return 2;
      }
      o.image.additions.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--preload") {
      o.image.preloads.push_back(v);
    } else if (a == "--installer") {
      o.image.installer = v;
    } else if (a == "--preinit") {
      o.image.preinit = v;
    } else if (a == "--cache") {
      o.image.cache = v;
    } else if (a == "-o") {
      o.output = v;
    } else {
      std::fprintf(stderr, "make-media netboot: unknown option %s\n%s", a.c_str(), kHelp);
      return 2;
    }
  }
  if (o.image.kernelDeb.empty() || o.output.empty()) {
    std::fprintf(stderr, "make-media netboot: --kernel-deb and -o are needed\n%s", kHelp);
    return 2;
  }
  if (o.image.installer.empty() || o.image.preinit.empty()) {
    std::fprintf(stderr, "make-media netboot: this build has no static installer; name --installer and --preinit\n");
    return 2;
  }
  return 0;
}

}  // namespace

int runNetbootCommand(int argc, char** argv) {
  Options o;
  int parsed = parse(argc, argv, o);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  return media::writeNetbootImage(o.image, o.output) ? 0 : 1;
}

}  // namespace qv
