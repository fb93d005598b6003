// make-media iso: a bootable installation CD. isolinux (El Torito, no
// emulation) boots the kernel and initramfs of a "cdrom" netboot image; the
// installer finds the package files at the CD's root. Rock Ridge keeps the
// names as given for the installer's kernel, Joliet for other systems.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "debian_package.h"
#include "media_commands.h"
#include "medium_packages.h"
#include "netboot_image.h"
#include "pending_file.h"
#include "staging_tree.h"
#include "tool_process.h"

namespace qv {

namespace {

const char kHelp[] =
    "Usage: make-media iso --kernel-deb auto|FILE -o IMAGE.iso [--public-key KEY]\n"
    "                      [--installer FILE] [--preinit FILE] [--cache DIR] PACKAGE.lpk...\n"
    "Writes a bootable CD image (ISO 9660 with Rock Ridge and Joliet): isolinux boots\n"
    "the kernel and initramfs make-media netboot --type cdrom makes (isolinux/ on the\n"
    "CD), and the installer offers the package files at the CD's root.\n"
    "  --kernel-deb   a Debian linux-image package file, or auto: Debian's current\n"
    "                 linux-image-*-amd64, fetched with apt-get download into the cache\n"
    "  --public-key   the key the installer checks packages with, when it is not the\n"
    "                 one of this build (64 hex digits or a public key file)\n"
    "  --installer    the static installer to place as /sbin/init (default: this build's)\n"
    "  --preinit      the static pre-init to place as /init (default: this build's)\n"
    "  --cache        where fetched and unpacked Debian packages are kept (the kernel,\n"
    "                 isolinux, syslinux-common; default: " QV_DEFAULT_KERNEL_CACHE
    ")\n"
    "Every package must verify with the installer's key, and its name end in .lpk.\n"
    "At boot, ENTER (or a wait of 3 seconds) starts the installer on the serial\n"
    "console ttyS0 (115200 baud), 'vga' on the screen.\n";

constexpr char kVolumeId[] = "QUORVANT";
constexpr char kBootDirectory[] = "isolinux";

// Serial console by default, as netboot images are used; the screen on request.
const char kIsolinuxConfig[] =
    "SERIAL 0 115200\n"
    "SAY Quorvant router software installation CD\n"
    "SAY ENTER or a wait of 3 seconds: the installer on the serial console (ttyS0)\n"
    "SAY vga and ENTER: the installer on the screen\n"
    "PROMPT 1\n"
    "TIMEOUT 30\n"
    "DEFAULT serial\n"
    "LABEL serial\n"
    "  KERNEL /isolinux/vmlinuz\n"
    "  INITRD /isolinux/initrd.img\n"
    "  APPEND console=tty0 console=ttyS0,115200 loglevel=1\n"
    "LABEL vga\n"
    "  KERNEL /isolinux/vmlinuz\n"
    "  INITRD /isolinux/initrd.img\n"
    "  APPEND console=ttyS0,115200 console=tty0 loglevel=1\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "make-media iso: %s\nTry 'make-media iso --help'.\n", message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "make-media iso: %s\n", message.c_str());
  return 1;
}

// isolinux.bin and ldlinux.c32 from Debian's packages, unpacked in the cache.
bool bootLoaderFiles(const std::string& cache, std::string& isolinux, std::string& ldlinux) {
  std::string tree;
  if (!media::prepareDebianPackage("isolinux", cache, tree)) return false;
  isolinux = tree + "/usr/lib/ISOLINUX/isolinux.bin";
  if (!media::prepareDebianPackage("syslinux-common", cache, tree)) return false;
  ldlinux = tree + "/usr/lib/syslinux/modules/bios/ldlinux.c32";
  for (const std::string& file : {isolinux, ldlinux}) {
    if (::access(file.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "make-media iso: %s: not in its package\n", file.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int runIsoCommand(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  if (!cl.parse(argc, argv,
                {{"kernel-deb", true, false},
                 {"o", true, false},
                 {"public-key", true, false},
                 {"installer", true, false},
                 {"preinit", true, false},
                 {"cache", true, false},
                 {"help", false, false},
                 {"h", false, false}},
                error))
    return usage(error);
  if (cl.has("help") || cl.has("h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  media::NetbootSettings image;
  image.type = "cdrom";
  image.kernelDeb = cl.value("kernel-deb");
  if (cl.has("installer")) image.installer = cl.value("installer");
  if (cl.has("preinit")) image.preinit = cl.value("preinit");
  if (cl.has("cache")) image.cache = cl.value("cache");
  const std::string output = cl.value("o");
  if (image.kernelDeb.empty()) return usage("missing --kernel-deb auto|FILE");
  if (output.empty()) return usage("missing -o IMAGE.iso");
  if (cl.positionals().empty()) return usage("no PACKAGE.lpk given");
  if (image.installer.empty() || image.preinit.empty())
    return usage("this build has no static installer; name --installer and --preinit");

  // Everything given is checked before anything is fetched or written.
  std::array<uint8_t, 32> key;
  if (!media::mediumPublicKey("iso", cl.value("public-key"), key)) return 2;
  uint64_t size = 0;
  if (!media::regularFileSize("iso", image.installer, "installer", size) ||
      !media::regularFileSize("iso", image.preinit, "pre-init", size))
    return 1;
  std::vector<media::MediumPackage> packages;
  if (!media::checkMediumPackages("iso", cl.positionals(), key, cl.has("public-key"),
                                  media::kRockRidgeNames, packages))
    return 1;
  error = media::outputPathFault(output);
  if (!error.empty()) return failure(error);

  std::string isolinux, ldlinux;
  if (!bootLoaderFiles(image.cache, isolinux, ldlinux)) return 1;
  media::StagingTree tree;
  if (!tree.make("make-media-iso", error)) return failure(error);
  const std::string boot = std::string(kBootDirectory) + "/";
  if (!tree.addFile(boot + "isolinux.bin", isolinux, error) ||
      !tree.addFile(boot + "ldlinux.c32", ldlinux, error) ||
      !tree.addBytes(boot + "isolinux.cfg", kIsolinuxConfig, 0644, error))
    return failure(error);
  if (!media::writeNetbootImage(image, tree.path() + "/" + kBootDirectory)) return 1;
  // The packages stay where they are: links that xorriso follows.
  for (const media::MediumPackage& p : packages) {
    const std::string link = tree.path() + "/" + p.name;
    if (::symlink(p.source.c_str(), link.c_str()) != 0) {
      std::perror(link.c_str());
      return 1;
    }
  }

  media::PendingFile iso;
  if (!iso.create(output, error)) return failure(error);
  std::string said;
  if (media::runTool({"xorriso",
                      "-as",
                      "mkisofs",
                      "-quiet",
                      "-o",
                      iso.temporaryPath(),
                      "-V",
                      kVolumeId,
                      "-r",
                      "-J",
                      "-joliet-long",
                      "-follow-links",
                      "-b",
                      boot + "isolinux.bin",
                      "-c",
                      boot + "boot.cat",
                      "-no-emul-boot",
                      "-boot-load-size",
                      "4",
                      "-boot-info-table",
                      tree.path()},
                     {}, &said, true) != 0) {
    std::fputs(said.c_str(), stderr);
    return failure("xorriso could not write the image; " + output + " not written");
  }
  uint64_t written = 0;
  if (!media::regularFileSize("iso", iso.temporaryPath(), "image", written)) return 1;
  if (!iso.commit(error)) return failure(error);
  for (const media::MediumPackage& p : packages)
    std::printf("  %s: %s, %llu bytes\n", p.name.c_str(), p.contents.c_str(),
                static_cast<unsigned long long>(p.size));
  std::printf("%s: %llu bytes, a bootable CD with %zu package files\n", output.c_str(),
              static_cast<unsigned long long>(written), packages.size());
  return 0;
}

}  // namespace qv
