/*
 * Checks the package files meant for a medium and turns each one that passes into a MediumPackage.
 * checkMediumPackages takes a file through the name rules, a search for an equal name, an
 * inspection with the given key and the resolving of its path. A file that fails a step is
 * reported and dropped, and the loop goes on, so one run shows the faults of all files. The key is
 * chosen beforehand, with mediumPublicKey giving either the built-in one or the one named by the
 * user.
 */
#include "medium_packages.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "package_examination.h"
#include "pkgfile/package_public_key.h"
#include "public_key_text.h"
#include "media_messages.h"

namespace qv::media {

const MediumNameRules kRockRidgeNames = {"Rock Ridge", 253, false, "", false};
const MediumNameRules kFatNames = {"FAT", 255, true, "\"*/:<>?\\|", true};

namespace {

constexpr char kPackageSuffix[] = ".lpk";

std::string baseName(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  return path.substr(path.rfind('/') + 1);
}

std::string foldCase(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// Why the medium would not show the name as written; empty when it would.
std::string nameFault(const std::string& name, const MediumNameRules& rules) {
  // sizeof counts the terminating zero, so the suffix length is 5 - 1 = 4.
  const size_t suffix = sizeof kPackageSuffix - 1;
  // The length test comes first because name.size() - suffix would wrap for a name under 4 bytes.
  if (name.size() < suffix || name.compare(name.size() - suffix, suffix, kPackageSuffix) != 0)
    return "the installer takes only files whose names end in \".lpk\"";
  if (name.size() > rules.longestName)
    return "a name of " + std::to_string(name.size()) + " bytes; " + rules.fileSystem +
           " shows at most " + std::to_string(rules.longestName);
  for (unsigned char c : name) {
    if (rules.printableAsciiOnly && (c < 0x20 || c > 0x7e))
      return std::string(rules.fileSystem) +
             " as the installer mounts it shows printable ASCII characters only";
    // strchr also finds the terminating zero, so without the first test a zero byte would count as
    // forbidden.
    if (c != 0 && std::strchr(rules.forbidden, c))
      return std::string(rules.fileSystem) + " names cannot hold " + rules.forbidden;
  }
  return {};
}

std::string contentsOf(const Inspection& in) {
  std::string members;
  for (const InspectedPackage& p : in.packages)
    members += (members.empty() ? "" : ", ") + printableText(fullName(*p.record));
  if (!in.bundle) return members;
  return "bundle " + printableText(fullName(*in.bundle)) + ": " + members;
}

}  // namespace

bool regularFileSize(const std::string& path, const char* what, uint64_t& size) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes and gives its target's size.
  if (::stat(path.c_str(), &st) != 0) {
    reportFileProblem(std::string(what) + " " + path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reportProblem(std::string(what) + " " + path + " is not a regular file");
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool mediumPublicKey(const std::string& argument,
                     std::array<uint8_t, 32>& key) {
  key = packagePublicKey();
  if (argument.empty()) return true;
  std::string error;
  if (readPublicKeyArgument(argument, key, error)) return true;
  reportProblem(error);
  return false;
}

bool checkMediumPackages(const std::vector<std::string>& files,
                         const std::array<uint8_t, 32>& key, bool keyNamed,
                         const MediumNameRules& rules, std::vector<MediumPackage>& packages) {
  bool good = true;
  // Reports and records a fault without leaving the loop; nothing sets good back to true.
  auto refuse = [&](const std::string& what, const std::string& why) {
    reportProblem(what + ": " + why);
    good = false;
  };
  const char* keyText = keyNamed ? "the key of --public-key" : "the installer's key";
  std::map<std::string, std::string> seen;  // name as compared -> file
  for (const std::string& file : files) {
    const std::string name = baseName(file);
    const std::string fault = nameFault(name, rules);
    if (!fault.empty()) {
      refuse(file, fault);
      continue;
    }
    const std::string compared = rules.ignoresCase ? foldCase(name) : name;
    // The name is entered before the file is read, so a second file of that name is refused even
    // when the first fails its inspection. emplace keeps the first entry, so other->second is the
    // earlier file.
    auto [other, fresh] = seen.emplace(compared, file);
    if (!fresh) {
      // On FAT "A.lpk" and "a.lpk" both compare as "a.lpk"; as the written names differ, the
      // message mentions case.
      refuse(file, rules.ignoresCase && baseName(other->second) != name
                       ? "the same name as " + other->second + " on " + rules.fileSystem +
                             ", which ignores case"
                       : "the same name as " + other->second);
      continue;
    }
    Inspection in = inspectPackageFile(file, key.data());
    if (!in.fileFault.empty() || in.packages.empty()) {
      refuse(file, "not a package file the installer can read (" +
                       (in.fileFault.empty() ? std::string("no package") : in.fileFault) + ")");
      continue;
    }
    // Goes through the whole bundle instead of stopping at the first failure, so each package that
    // does not verify gets its own line.
    bool verified = true;
    for (const InspectedPackage& p : in.packages) {
      if (p.verified) continue;
      refuse(file, printableText(fullName(*p.record)) + " does not verify with " + keyText + " (" +
                       p.fault + ")");
      verified = false;
    }
    if (!verified) continue;
    char resolved[PATH_MAX];
    if (!::realpath(file.c_str(), resolved)) {
      refuse(file, std::strerror(errno));
      continue;
    }
    // The source is the resolved path, but the name is the one given: a link keeps its own name on
    // the medium. Entries are appended, so after a false result the vector still holds the files
    // that passed.
    packages.push_back({resolved, name, in.fileSize, contentsOf(in)});
  }
  return good;
}

}  // namespace qv::media
