// make-media staging: the image of a drive that carries its own staging
// installation. The whole drive is one FAT file system (no partition
// table), made by mkfs.vfat and filled by mtools, so no root is needed:
// the package files, autorun.scr, the markers CHOOSE and VM when asked, and
// without a marker the boot sector mbr that the installer writes over the
// drive's first sector before it partitions the drive.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "byte_size.h"
#include "command_line.h"
#include "disk/master_boot_record.h"
#include "fat_volume.h"
#include "media_commands.h"
#include "medium_packages.h"
#include "pending_file.h"
#include "staging_tree.h"
#include "tool_process.h"

namespace qv {

namespace {

const char kHelp[] =
    "Usage: make-media staging --size SIZE -o IMAGE --script FILE [--choose] [--vm]\n"
    "                          [--mbr FILE] [--public-key KEY] PACKAGE.lpk...\n"
    "Writes IMAGE, a drive image of SIZE bytes (suffix K, M, G or T for binary\n"
    "multiples) holding one FAT file system over the whole drive, for the\n"
    "installer's hard-disk staging installation (the installer started with\n"
    "-hdd-install): the package files, and\n"
    "  --script       the configuration script, stored as autorun.scr (may be empty)\n"
    "  --choose       the marker CHOOSE: the user picks the packages in a menu\n"
    "                 (without it every package is installed)\n"
    "  --vm           the marker VM: the new system gets ENABLE_X86_64\n"
    "  --mbr          the boot sector the installer writes over the drive's first\n"
    "                 sector, stored as mbr (at least 512 bytes; default: the\n"
    "                 installer's own boot program); not with --choose or --vm,\n"
    "                 when the installer reads none\n"
    "  --public-key   the key the installer checks packages with, when it is not the\n"
    "                 one of this build (64 hex digits or a public key file)\n"
    "Every package must verify with the installer's key, its name end in .lpk and\n"
    "hold printable ASCII characters FAT can store; no two names may differ in\n"
    "case only. A SIZE too small for the files is refused with one that holds them.\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "make-media staging: %s\nTry 'make-media staging --help'.\n",
               message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "make-media staging: %s\n", message.c_str());
  return 1;
}

// "12M" for whole MiB, else "N" bytes.
std::string sizeText(uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + "M";
  return std::to_string(bytes);
}

// The installer's own sector 0 for a drive of that size: its boot program,
// the boot signature and its partition table, which the installer writes
// anew when it partitions the drive.
std::string defaultBootSector(uint64_t driveBytes) {
  uint8_t sector[kSectorSize] = {};
  buildMasterBootRecord(sector, driveBytes);
  return std::string(reinterpret_cast<const char*>(sector), sizeof sector);
}

}  // namespace

int runStagingCommand(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  if (!cl.parse(argc, argv,
                {{"size", true, false},
                 {"o", true, false},
                 {"script", true, false},
                 {"choose", false, false},
                 {"vm", false, false},
                 {"mbr", true, false},
                 {"public-key", true, false},
                 {"help", false, false},
                 {"h", false, false}},
                error))
    return usage(error);
  if (cl.has("help") || cl.has("h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string output = cl.value("o"), script = cl.value("script");
  const uint64_t size = media::parseByteSize(cl.value("size"));
  const bool choose = cl.has("choose"), vm = cl.has("vm");
  if (!cl.has("size")) return usage("missing --size SIZE");
  if (size == 0 || size % kSectorSize != 0)
    return usage("--size wants a number of bytes, whole 512-byte sectors");
  if (output.empty()) return usage("missing -o IMAGE");
  if (script.empty()) return usage("missing --script FILE (an empty file will do)");
  if (cl.positionals().empty()) return usage("no PACKAGE.lpk given");
  if (cl.has("mbr") && (choose || vm))
    return usage(
        "--mbr with --choose or --vm: the installer then writes no boot sector of the staging "
        "area");

  // Everything given is checked before anything is written.
  std::array<uint8_t, 32> key;
  if (!media::mediumPublicKey("staging", cl.value("public-key"), key)) return 2;
  uint64_t scriptSize = 0, mbrSize = 0;
  if (!media::regularFileSize("staging", script, "script", scriptSize)) return 1;
  if (cl.has("mbr")) {
    if (!media::regularFileSize("staging", cl.value("mbr"), "boot sector", mbrSize)) return 1;
    if (mbrSize < kSectorSize)
      return failure("boot sector " + cl.value("mbr") + " has " + std::to_string(mbrSize) +
                     " bytes; the installer reads 512");
  }
  std::vector<media::MediumPackage> packages;
  if (!media::checkMediumPackages("staging", cl.positionals(), key, cl.has("public-key"),
                                  media::kFatNames, packages))
    return 1;
  error = media::outputPathFault(output);
  if (!error.empty()) return failure(error);

  // The files made here, beside the packages.
  media::StagingTree tree;
  if (!tree.make("make-media-staging", error)) return failure(error);
  std::vector<media::FatFile> files;
  std::vector<std::string> sources;
  auto add = [&](const std::string& name, const std::string& bytes) {
    files.push_back({name, bytes.size()});
    sources.push_back(tree.path() + "/" + name);
    return tree.addBytes(name, bytes, 0644, error);
  };
  std::string bytes;
  if (!readWholeFile(script, bytes)) {
    std::perror(script.c_str());
    return 1;
  }
  if (!add("autorun.scr", bytes) || (choose && !add("CHOOSE", {})) || (vm && !add("VM", {})))
    return failure(error);
  if (!choose && !vm) {
    if (cl.has("mbr") && !readWholeFile(cl.value("mbr"), bytes)) {
      std::perror(cl.value("mbr").c_str());
      return 1;
    }
    if (!add("mbr", cl.has("mbr") ? bytes : defaultBootSector(size))) return failure(error);
  }
  for (const media::MediumPackage& p : packages) {
    files.push_back({p.name, p.size});
    sources.push_back(p.source);
  }

  media::PendingFile image;
  if (!image.create(output, error)) return failure(error);
  {
    UniqueFd fd(::open(image.temporaryPath().c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      std::perror(output.c_str());
      return 1;
    }
  }
  media::FatGeometry geometry;
  if (!media::formatFat(image.temporaryPath(), geometry, error))
    return failure(error + " of " + std::to_string(size) + " bytes; " + output + " not written");
  if (!media::fatHolds(geometry, files)) {
    image.discard();
    const uint64_t enough = media::smallestFatSizeFor(files, size, tree.path() + "/probe.img");
    if (enough == 0) return failure(sizeText(size) + " bytes do not hold the files");
    return failure("--size " + sizeText(size) + " does not hold the files; --size " +
                   sizeText(enough) + " does");
  }
  // mtools' geometry checks are for floppy disks; primary names never
  // clash (checked above), and a clash would fail rather than prompt.
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  std::vector<std::string> copy = {"mcopy", "-D", "s", "-i", image.temporaryPath()};
  copy.insert(copy.end(), sources.begin(), sources.end());
  copy.push_back("::/");
  if (media::runTool(copy) != 0)
    return failure("mcopy could not fill the file system; " + output + " not written");
  if (!image.commit(error)) return failure(error);

  for (const media::MediumPackage& p : packages)
    std::printf("  %s: %s, %llu bytes\n", p.name.c_str(), p.contents.c_str(),
                static_cast<unsigned long long>(p.size));
  std::printf("  autorun.scr: %llu bytes%s%s\n", static_cast<unsigned long long>(scriptSize),
              choose ? ", CHOOSE" : "", vm ? ", VM" : "");
  if (!choose && !vm)
    std::printf("  mbr: %s\n",
                cl.has("mbr") ? (std::to_string(mbrSize) + " bytes from " + cl.value("mbr")).c_str()
                              : "the installer's boot program");
  std::printf("%s: %llu bytes, FAT%u over the whole drive, %zu package files\n", output.c_str(),
              static_cast<unsigned long long>(size), geometry.fatBits, packages.size());
  return 0;
}

}  // namespace qv
