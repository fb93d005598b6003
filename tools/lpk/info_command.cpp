/*
 * Prints a report on one package file and returns a status that depends on whether its packages
 * verified. runInfo settles the key first, then leaves the reading and checking to
 * inspectPackageFile and prints from the Inspection it gets back. Names, descriptions and paths
 * found in the package pass through printableText on their way out. A file that is no package file
 * ends the command at once, while a fault in a recognized one is reported last, after what could
 * be read.
 */
#include <cstdio>
#include <ctime>

#include "commands.h"
#include "package_examination.h"
#include "pkgfile/file_entry.h"
#include "pkgfile/package_public_key.h"
#include "public_key_text.h"
#include "ref_text.h"

namespace qv {

namespace {

// Pads the label to 13 columns so that references line up with the header fields. Weights are
// asked for only with "provides".
void printRefs(const char* label, const std::vector<PackageRef>& refs, bool weights) {
  for (const PackageRef& r : refs)
    std::printf("  %-13s %s\n", label, printableText(describeRef(r, weights)).c_str());
}

// Gives the mode in the style of ls: a type letter, then nine permission bits. The mask moves from
// 0400 (owner read) down to 0001, so a regular file with 0755 gives "-rwxr-xr-x". Set-user-ID,
// set-group-ID and sticky bits are not shown, and an unknown type gives "?".
std::string modeText(uint16_t mode) {
  std::string text = (mode & kModeTypeMask) == kModeDirectory ? "d"
                     : (mode & kModeTypeMask) == kModeSymlink ? "l"
                     : (mode & kModeTypeMask) == kModeRegular ? "-"
                                                              : "?";
  const char* bits = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) text += (mode & (0400 >> i)) ? bits[i] : '-';
  return text;
}

void printHeader(const char* kind, const Package& p) {
  std::time_t when = p.buildTime;
  // Stays "?" when gmtime_r cannot convert the time.
  char date[64] = "?";
  if (struct tm tm; gmtime_r(&when, &tm))
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &tm);
  std::printf("%s %s\n", kind, printableText(p.name).c_str());
  std::printf("  version       %s (0x%08x)\n", formatVersion(p.version).c_str(), p.version);
  std::printf("  build time    %u (%s)\n", p.buildTime, date);
  std::printf("  flags         0x%08x%s%s\n", p.flags,
              (p.flags & kFlagBootImage) ? " boot-image" : "",
              (p.flags & kFlagNoDatabaseFiles) ? " no-database-files" : "");
  std::printf("  architecture  %s\n", printableText(p.architecture).c_str());
  if (!p.description.empty())
    std::printf("  description   %s\n", printableText(p.description).c_str());
  if (p.imageMark) std::printf("  kept image    yes\n");
  printRefs("depends", p.deps, false);
  printRefs("provides", p.provides, true);
  printRefs("conflicts", p.conflicts, false);
}

int runInfo(const ToolRun& run, const ParsedArguments& a) {
  std::string error;
  if (a.operands().size() != 1) return run.usage("give exactly one FILE");
  std::array<uint8_t, 32> key;
  std::string keyText;
  // Without --public-key a null pointer is passed, which stands for the installer's built-in key.
  // keyText names the key used in the signature lines below.
  if (!checkingKey(a.has("public-key") ? &a.value("public-key") : nullptr, key, keyText, error))
    return run.usage(error);
  const char* keyName = keyText.c_str();
  const std::string& path = a.operands()[0];
  Inspection in = inspectPackageFile(path, key.data());
  if (!in.isPackageFile) return run.fail(path + ": " + in.fileFault);

  std::printf("file %s\n", path.c_str());
  std::printf("  kind          %s\n", in.secondKind ? "package file of the second kind (0xA1100FFB)"
                                                    : "package file (0xBAD0F11E)");
  std::printf("  length        %llu stated, %llu on disk\n",
              static_cast<unsigned long long>(in.statedLength),
              static_cast<unsigned long long>(in.fileSize));
  std::printf("parts\n");
  // The offset shown is six less than part.start: a start of 70 prints as 64.
  for (const PartInfo& part : in.parts)
    std::printf("  at %-10llu type %-3d %-17s %u bytes\n",
                static_cast<unsigned long long>(part.start - 6), part.type, partTypeName(part.type),
                part.length);
  if (in.bundle) {
    printHeader("bundle", *in.bundle);
    for (const PackageRef& r : in.optionalMembers)
      std::printf("  optional      %s\n", printableText(r.name).c_str());
  }
  for (const InspectedPackage& p : in.packages) {
    printHeader(in.bundle ? "member" : "package", *p.record);
    if (p.hasFilesPart) {
      // The total includes entries that are counted but not listed: with 1000 in files and 24
      // unlisted it says 1024, and the list ends with "... and 24 more".
      std::printf("  files         %llu entries\n",
                  static_cast<unsigned long long>(p.files.size() + p.unlistedFiles));
      for (const ArchivedEntry& e : p.files)
        std::printf("    %s %10u %s\n", modeText(e.mode).c_str(), e.size,
                    printableText(e.path).c_str());
      if (p.unlistedFiles)
        std::printf("    ... and %llu more\n", static_cast<unsigned long long>(p.unlistedFiles));
    }
    if (p.verified)
      std::printf("  signature     verifies with %s\n", keyName);
    else
      std::printf("  signature     FAILS with %s: %s\n", keyName, p.fault.c_str());
  }
  if (!in.fileFault.empty()) std::printf("problem: %s\n", in.fileFault.c_str());
  return in.allVerified() ? kExitOk : kExitFailure;
}

}  // namespace

const ToolCommand& infoCommand() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const ToolCommand command{
      "info",
      "show what a package file holds",
      "[--public-key KEY] FILE",
      "Shows what a package or bundle file holds: the file header, every part with\n"
      "its type and length, each package's header fields, references and file list,\n"
      "and whether its signature verifies with the installer's built-in key (or with\n"
      "KEY). Exit 0 when every package verifies.\n",
      {{"public-key", 0, OptionKind::Value, "KEY",
        "check with this key: 64 hex digits, a public key\nfile or a private key file"}},
      nullptr,
      runInfo};
  return command;
}

}  // namespace qv
