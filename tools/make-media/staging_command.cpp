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
#include "disk/master_boot_record.h"
#include "fat_volume.h"
#include "media_commands.h"
#include "media_messages.h"
#include "medium_packages.h"
#include "pending_file.h"
#include "staging_tree.h"
#include "tool_process.h"

namespace qv {

namespace {

// The installer's own sector 0 for a drive of that size: its boot program,
// the boot signature and its partition table, which the installer writes
// anew when it partitions the drive.
std::string defaultBootSector(uint64_t driveBytes) {
  // Zeroed first, so bytes the builder leaves alone are 0. The string is made from pointer and
  // length and so keeps zero bytes, always kSectorSize of them.
  uint8_t sector[kSectorSize] = {};
  buildMasterBootRecord(sector, driveBytes);
  return std::string(reinterpret_cast<const char*>(sector), sizeof sector);
}

// Works in stages: check the arguments and inputs, write the small files into a staging tree,
// format a temporary image, test that the files fit, copy them in with mcopy, then commit. Results
// are printed after the commit, so they never describe an image that was not put in place. An
// early return needs no cleanup of its own, since the destructors of tree and image remove what
// was made.
int runStaging(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  const std::string& output = a.value("output");
  const std::string& script = a.value("script");
  const std::string& mbr = a.value("mbr");
  const bool choose = a.has("choose"), vm = a.has("vm");
  if (!a.has("size")) return run.usage("missing --size SIZE");
  std::string error;
  uint64_t size = 0;
  // The order matters: size is checked for whole sectors only once parsing has succeeded and set
  // it.
  if (!media::parseByteSize("--size", a.value("size"), size, error) ||
      !media::checkWholeSectors("--size", size, error))
    return run.usage(error);
  if (size == 0) return run.usage("--size 0 holds no file system");
  if (output.empty()) return run.usage("missing -o IMAGE");
  if (script.empty()) return run.usage("missing --script FILE (an empty file will do)");
  if (a.operands().empty()) return run.usage("no PACKAGE.lpk given");
  // The mbr entry is added further down only when neither marker is asked for, so a file given
  // here would otherwise go unused.
  if (a.has("mbr") && (choose || vm))
    return run.usage(
        "--mbr with --choose or --vm: the installer then writes no boot sector of the staging "
        "area");

  // Everything given is checked before anything is written.
  std::array<uint8_t, 32> key;
  if (!media::mediumPublicKey(a.value("public-key"), key)) return kExitUsage;
  uint64_t scriptSize = 0, mbrSize = 0;
  if (!media::regularFileSize(script, "script", scriptSize)) return kExitFailure;
  if (a.has("mbr")) {
    if (!media::regularFileSize(mbr, "boot sector", mbrSize)) return kExitFailure;
    // 511 bytes are refused, 512 are enough, and a longer file is accepted and stored whole.
    if (mbrSize < kSectorSize)
      return run.fail("boot sector " + mbr + " has " + std::to_string(mbrSize) +
                      " bytes; the installer reads 512");
  }
  std::vector<media::MediumPackage> packages;
  if (!media::checkMediumPackages(a.operands(), key, a.has("public-key"), media::kFatNames,
                                  packages))
    return kExitFailure;
  // create makes the same check again; made here too, it refuses a bad output before the tree
  // exists. On success it also leaves error empty for the steps below.
  error = media::outputPathFault(output);
  if (!error.empty()) return run.fail(error);

  // The files made here, beside the packages.
  media::StagingTree tree;
  // From here until the function returns the ending signals are held. image is declared later and
  // so destroyed first: the mask it saved already has them blocked, and they get through only when
  // the tree is gone as well.
  if (!tree.make("make-media-staging", error)) return run.fail(error);
  // files and sources run in parallel, one entry each per file: files has the names and sizes for
  // the fit test, sources the paths handed to mcopy. A file added to one must be added to the
  // other, or the fit test judges a different set than is copied.
  std::vector<media::FatFile> files;
  std::vector<std::string> sources;
  // The tree file gets its final name because mcopy names a copy after the last component of its
  // source. The entries are recorded before the write, which does no harm as the callers give up
  // on false; error is then set through the captured reference.
  auto add = [&](const std::string& name, const std::string& bytes) {
    files.push_back({name, bytes.size()});
    sources.push_back(tree.path() + "/" + name);
    return tree.addBytes(name, bytes, 0644, error);
  };
  std::string bytes;
  if (!readWholeFile(script, bytes)) {
    media::reportFileProblem(script);
    return kExitFailure;
  }
  // Evaluated left to right and stopped at the first failure, so error belongs to the file that
  // failed. The markers are empty files: their presence is what counts, and they enter the fit
  // test with size 0.
  if (!add("autorun.scr", bytes) || (choose && !add("CHOOSE", {})) || (vm && !add("VM", {})))
    return run.fail(error);
  // bytes is used again here, the script being already written. Without --mbr it still holds the
  // script, so the choice below must take the default sector and not bytes.
  if (!choose && !vm) {
    if (a.has("mbr") && !readWholeFile(mbr, bytes)) {
      media::reportFileProblem(mbr);
      return kExitFailure;
    }
    if (!add("mbr", a.has("mbr") ? bytes : defaultBootSector(size))) return run.fail(error);
  }
  // Packages are not copied into the tree; mcopy reads them from where they are.
  for (const media::MediumPackage& p : packages) {
    files.push_back({p.name, p.size});
    sources.push_back(p.source);
  }

  media::PendingFile image;
  if (!image.create(output, error)) return run.fail(error);
  {
    // Extends the empty temporary file to the full drive size without writing data; the new part
    // reads as zeros. The inner block closes the descriptor before other programs work on the file
    // by name.
    UniqueFd fd(::open(image.temporaryPath().c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
      media::reportFileProblem(output);
      return kExitFailure;
    }
  }
  // Filled in by formatFat, then used for the fit test and for the FAT width in the last message.
  media::FatGeometry geometry;
  if (!media::formatFat(image.temporaryPath(), geometry, error))
    return run.fail(error + " of " + std::to_string(size) + " bytes; " + output + " not written");
  // Tested before copying, so a drive that is too small gets a size that would do instead of a
  // failure halfway through mcopy.
  if (!media::fatHolds(geometry, files)) {
    // The image is given up before the search, which works on probe.img inside the tree. The tree
    // still holds the signals, so an interruption at this point cannot leave its directory behind.
    image.discard();
    const uint64_t enough = media::smallestFatSizeFor(files, size, tree.path() + "/probe.img");
    if (enough == 0) return run.fail(media::sizeText(size) + " bytes do not hold the files");
    return run.fail("--size " + media::sizeText(size) + " does not hold the files; --size " +
                    media::sizeText(enough) + " does");
  }
  // mtools' geometry checks are for floppy disks; primary names never
  // clash (checked above), and a clash would fail rather than prompt.
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  // -i names the image file to work on in place of a drive, and ::/ is that image's root
  // directory, which must come last as the target.
  std::vector<std::string> copy = {"mcopy", "-D", "s", "-i", image.temporaryPath()};
  copy.insert(copy.end(), sources.begin(), sources.end());
  copy.push_back("::/");
  // Also nonzero when mcopy was killed, as by Ctrl-C: runTool then gives -1, and the image is
  // removed on return.
  if (media::runTool(copy) != 0)
    return run.fail("mcopy could not fill the file system; " + output + " not written");
  if (!image.commit(error)) return run.fail(error);

  for (const media::MediumPackage& p : packages)
    media::printResult("  %s: %s, %llu bytes\n", p.name.c_str(), p.contents.c_str(),
                       static_cast<unsigned long long>(p.size));
  media::printResult("  autorun.scr: %llu bytes%s%s\n", static_cast<unsigned long long>(scriptSize),
                     choose ? ", CHOOSE" : "", vm ? ", VM" : "");
  // The string built for --mbr is a temporary that lives until the end of the whole printResult
  // call, so its c_str() stays valid there.
  if (!choose && !vm)
    media::printResult(
        "  mbr: %s\n",
        a.has("mbr") ? (std::to_string(mbrSize) + " bytes from " + mbr).c_str()
                     : "the installer's boot program");
  media::printResult("%s: %llu bytes, FAT%u over the whole drive, %zu package files\n",
                     output.c_str(), static_cast<unsigned long long>(size), geometry.fatBits,
                     packages.size());
  return kExitOk;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The option names in it must match the strings runStaging looks up.
const ToolCommand& stagingCommand() {
  static const ToolCommand command{
      "staging",
      "a drive image carrying a staging installation",
      "--size SIZE -o IMAGE --script FILE [--choose] [--vm]\n"
      "  [--mbr FILE] [--public-key KEY]\n"
      "  [--quiet] PACKAGE.lpk...",
      "Writes IMAGE, a drive image of SIZE bytes (suffix K, M, G or T for binary\n"
      "multiples) holding one FAT file system over the whole drive, for the\n"
      "installer's hard-disk staging installation (the installer started with\n"
      "-hdd-install): the package files, the script, the markers asked for, and\n"
      "without a marker the boot sector the installer writes over the drive's first\n"
      "sector.\n",
      {{"size", 0, OptionKind::Value, "SIZE", "the drive's size, whole 512-byte sectors"},
       {"output", 'o', OptionKind::Value, "IMAGE", "the drive image to write"},
       {"script", 0, OptionKind::Value, "FILE",
        "the configuration script, stored as autorun.scr (may\nbe empty)"},
       {"choose", 0, OptionKind::Flag, nullptr,
        "the marker CHOOSE: the user picks the packages in a\n"
        "menu (without it every package is installed)"},
       {"vm", 0, OptionKind::Flag, nullptr, "the marker VM: the new system gets ENABLE_X86_64"},
       {"mbr", 0, OptionKind::Value, "FILE",
        "the boot sector the installer writes over the\n"
        "drive's first sector, stored as mbr (at least 512\n"
        "bytes; default: the installer's own boot program);\n"
        "not with --choose or --vm, when the installer reads\n"
        "none"},
       {"public-key", 0, OptionKind::Value, "KEY",
        "the key the installer checks packages with, when it\n"
        "is not the one of this build (64 hex digits or a\n"
        "public key file)"},
       media::kQuietOption},
      "Every package must verify with the installer's key, its name end in .lpk and\n"
      "hold printable ASCII characters FAT can store; no two names may differ in\n"
      "case only. A SIZE too small for the files is refused with one that holds them.\n",
      runStaging};
  return command;
}

}  // namespace qv
