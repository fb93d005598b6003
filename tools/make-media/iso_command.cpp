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

#include "debian_package.h"
#include "media_commands.h"
#include "media_messages.h"
#include "medium_packages.h"
#include "netboot_image.h"
#include "pending_file.h"
#include "static_program.h"
#include "staging_tree.h"
#include "tool_process.h"

namespace qv {

namespace {

// Passed to xorriso as -V. Eight capital letters stay within what ISO 9660 allows a volume name:
// 32 characters from A-Z, 0-9 and the underscore.
constexpr char kVolumeId[] = "QUORVANT";
// The KERNEL and INITRD paths in the configuration below spell this directory out again, so the
// two have to change together.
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

// isolinux.bin and ldlinux.c32 from Debian's packages, unpacked in the cache.
bool bootLoaderFiles(const std::string& cache, std::string& isolinux, std::string& ldlinux) {
  // Holds the unpacked tree of one package at a time; each path is built from it before the next
  // call overwrites it.
  std::string tree;
  if (!media::prepareDebianPackage("isolinux", cache, tree)) return false;
  isolinux = tree + "/usr/lib/ISOLINUX/isolinux.bin";
  if (!media::prepareDebianPackage("syslinux-common", cache, tree)) return false;
  ldlinux = tree + "/usr/lib/syslinux/modules/bios/ldlinux.c32";
  // Looked up here so that a package with another layout is reported by the path that is absent,
  // before any staging begins.
  for (const std::string& file : {isolinux, ldlinux}) {
    if (::access(file.c_str(), R_OK) != 0) {
      media::reportProblem(file + ": not in its package");
      return false;
    }
  }
  return true;
}

// Runs in three stages: check the arguments and packages, gather the boot files and package links
// in a staging tree, then have xorriso write that tree to a temporary file that commit puts in
// place as the output. Any step that fails returns at once, so the output is committed only after
// all the others succeeded. Mistakes on the command line end through run.usage or kExitUsage,
// later ones through run.fail or kExitFailure.
int runIso(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  media::NetbootSettings image;
  image.type = "cdrom";
  image.kernelDeb = a.value("kernel-deb");
  // The optional settings are overwritten only when given, so NetbootSettings' own defaults stay
  // in force otherwise. The installer and pre-init may still be empty after this, which is refused
  // below.
  if (a.has("installer")) image.installer = a.value("installer");
  if (a.has("preinit")) image.preinit = a.value("preinit");
  if (a.has("cache")) image.cache = a.value("cache");
  const std::string& output = a.value("output");
  if (image.kernelDeb.empty()) return run.usage("missing --kernel-deb auto|FILE");
  if (output.empty()) return run.usage("missing -o IMAGE.iso");
  if (a.operands().empty()) return run.usage("no PACKAGE.lpk given");
  if (image.installer.empty() || image.preinit.empty())
    return run.usage("this build has no static installer; name --installer and --preinit");

  // Everything given is checked before anything is fetched or written.
  std::array<uint8_t, 32> key;
  if (!media::mediumPublicKey(a.value("public-key"), key)) return kExitUsage;
  for (const auto& [what, path] : {std::pair<std::string, std::string>{"installer", image.installer},
                                   {"pre-init", image.preinit}}) {
    const std::string fault = media::staticProgramFault(what, path);
    if (!fault.empty()) return run.fail(fault);
  }
  // Filled by the check and used twice later: for the links at the CD's root and for the closing
  // list of results.
  std::vector<media::MediumPackage> packages;
  if (!media::checkMediumPackages(a.operands(), key, a.has("public-key"), media::kRockRidgeNames,
                                  packages))
    return kExitFailure;
  std::string error = media::outputPathFault(output);
  if (!error.empty()) return run.fail(error);

  std::string isolinux, ldlinux;
  if (!bootLoaderFiles(image.cache, isolinux, ldlinux)) return kExitFailure;
  media::StagingTree tree;
  if (!tree.make("make-media-iso", error)) return run.fail(error);
  // Relative to the staging tree. The same strings serve as the -b and -c arguments of xorriso,
  // which takes them relative to the tree's root too.
  const std::string boot = std::string(kBootDirectory) + "/";
  // In the configuration, TIMEOUT counts tenths of a second, so 30 is the 3 seconds it announces.
  // Its two labels differ only in the order of the console arguments: the kernel makes the last
  // one named /dev/console, which is where the installer then talks.
  if (!tree.addFile(boot + "isolinux.bin", isolinux, error) ||
      !tree.addFile(boot + "ldlinux.c32", ldlinux, error) ||
      !tree.addBytes(boot + "isolinux.cfg", kIsolinuxConfig, 0644, error))
    return run.fail(error);
  // The image goes into the directory that isolinux.cfg loads vmlinuz and initrd.img from.
  if (!media::writeNetbootImage(image, tree.path() + "/" + kBootDirectory)) return kExitFailure;
  // The packages stay where they are: links that xorriso follows.
  for (const media::MediumPackage& p : packages) {
    const std::string link = tree.path() + "/" + p.name;
    // A link needs a free name, so two packages of the same name would stop here with the system's
    // "File exists".
    if (::symlink(p.source.c_str(), link.c_str()) != 0) {
      media::reportFileProblem(link);
      return kExitFailure;
    }
  }

  // xorriso writes to this object's temporary path, so a run that fails halfway does not leave a
  // broken image under the output's name.
  media::PendingFile iso;
  if (!iso.create(output, error)) return run.fail(error);
  std::string said;
  // The tree holds links to the packages, and -follow-links stores the files behind them instead
  // of the links. -no-emul-boot with a load size of 4 makes the BIOS load four 512-byte sectors,
  // 2048 bytes, of isolinux.bin; the boot info table written into that file tells it where on the
  // CD the rest of it lies.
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
    // What xorriso said is held back during the run and shown only when it failed.
    std::fputs(said.c_str(), stderr);
    return run.fail("xorriso could not write the image; " + output + " not written");
  }
  uint64_t written = 0;
  // Measured under the temporary name, before commit, so a failure here still ends without an
  // output.
  if (!media::regularFileSize(iso.temporaryPath(), "image", written)) return kExitFailure;
  if (!iso.commit(error)) return run.fail(error);
  for (const media::MediumPackage& p : packages)
    media::printResult("  %s: %s, %llu bytes\n", p.name.c_str(), p.contents.c_str(),
                       static_cast<unsigned long long>(p.size));
  media::printResult("%s: %llu bytes, a bootable CD with %zu package files\n", output.c_str(),
                     static_cast<unsigned long long>(written), packages.size());
  return kExitOk;
}

}  // namespace

const ToolCommand& isoCommand() {
  static const ToolCommand command{
      "iso",
      "a bootable installation CD with package files",
      "--kernel-deb auto|FILE -o IMAGE.iso [--public-key KEY]\n"
      "  [--installer FILE] [--preinit FILE] [--cache DIR]\n"
      "  [--quiet] PACKAGE.lpk...",
      "Writes a bootable CD image (ISO 9660 with Rock Ridge and Joliet): isolinux boots\n"
      "the kernel and initramfs make-media netboot --type cdrom makes (isolinux/ on the\n"
      "CD), and the installer offers the package files at the CD's root.\n",
      {media::kKernelDebOption,
       {"output", 'o', OptionKind::Value, "IMAGE.iso", "the CD image to write"},
       {"public-key", 0, OptionKind::Value, "KEY",
        "the key the installer checks packages with, when it\n"
        "is not the one of this build (64 hex digits or a\n"
        "public key file)"},
       media::kInstallerOption,
       media::kPreinitOption,
       {"cache", 0, OptionKind::Value, "DIR",
        "where fetched and unpacked Debian packages are kept\n"
        "(the kernel, isolinux, syslinux-common; default:\n" QV_DEFAULT_KERNEL_CACHE ")"},
       media::kQuietOption},
      "Every package must verify with the installer's key, and its name end in .lpk.\n"
      "At boot, ENTER (or a wait of 3 seconds) starts the installer on the serial\n"
      "console ttyS0 (115200 baud), 'vga' on the screen.\n",
      runIso};
  // Built on the first call and kept for the life of the process, so the reference stays valid.
  return command;
}

}  // namespace qv
