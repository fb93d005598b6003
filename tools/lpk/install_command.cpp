/*
 * Installs the given files into a directory tree one by one and, on request, runs the tree's
 * post-installation step after them. runInstall checks arguments and privilege, opens the tree,
 * chooses the output style and then goes through the files; one that fails does not stop the rest
 * but makes the final status a failure. After a failed install the file is examined again:
 * explainForeignKey looks for packages whose only reported fault is the signature, and knownSigner
 * tries the other keys at hand to name the signer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/eintr.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "output_file.h"
#include "package_examination.h"
#include "package_signer.h"
#include "pkg/engine_output.h"
#include "pkgfile/package_public_key.h"
#include "public_key_text.h"
#include "root_install.h"
#include "tool_version.h"

#ifndef QV_TEST_PUBLIC_KEY
#define QV_TEST_PUBLIC_KEY ""
#endif

namespace qv {

namespace {

// A file the engine can read: it names its own fault in the tools' style,
// where the install job would only report a failed read.
bool checkPackageFile(const ToolRun& run, const std::string& file) {
  // The descriptor serves this check alone and closes on return; installIntoRoot is given the
  // path. An open interrupted by a signal is repeated.
  UniqueFd fd(retryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    run.fail(file + ": " + std::strerror(errno));
    return false;
  }
  // Opening a directory read-only succeeds, so it needs a test of its own.
  if (S_ISDIR(st.st_mode)) {
    run.fail(file + ": " + std::strerror(EISDIR) + " (give package files)");
    return false;
  }
  return true;
}

// The keys lpk knows besides the installer's: the test key, and the key of
// the private key file that LPK_KEY_FILE names (the user's own).
std::string knownSigner(const std::string& file, const std::string& packageName) {
  // Pairs of the wording for the message and the key to try, in the order they are tried.
  std::vector<std::pair<std::string, std::array<uint8_t, 32>>> candidates;
  std::array<uint8_t, 32> key;
  std::string error;
  // The installer's own key is left out as a candidate, because the caller has already seen the
  // signature fail with it.
  if (readPublicKeyArgument(QV_TEST_PUBLIC_KEY, key, error) && key != packagePublicKey())
    candidates.push_back({"the test key " + keyFingerprint(key), key});
  // A key file that cannot be read or used only drops this candidate. Its error text is not shown,
  // since the failed install is what is being explained.
  if (const char* own = std::getenv("LPK_KEY_FILE")) {
    PrivateKey privateKey;
    if (readPrivateKeyFile(own, privateKey, error) && derivePublicKey(privateKey, key))
      candidates.push_back({"the key of " + std::string(own) + ", " + keyFingerprint(key), key});
  }
  // Each candidate means another inspection of the whole file. The package name must match too,
  // since a bundle can hold several packages and the question is about one of them.
  for (const auto& [name, candidate] : candidates) {
    Inspection in = inspectPackageFile(file, candidate.data());
    for (const InspectedPackage& p : in.packages)
      if (p.verified && p.record->name == packageName) return "it was signed with " + name;
  }
  return "a package does not carry its signer's key; 'lpk verify --public-key KEY " + file +
         "' tells whether KEY signed it";
}

// After a failed install: a package that is intact but signed with another
// key than the installer's is told as such, not only as broken.
void explainForeignKey(const ToolRun& run, const std::string& file) {
  Inspection in = inspectPackageFile(file, packagePublicKey().data());
  for (const InspectedPackage& p : in.packages) {
    // The comparison depends on the exact fault text that inspectPackageFile gives; if that
    // wording changes, this explanation no longer appears. Packages with other faults are passed
    // over, as the key is not what is wrong with them.
    if (p.verified || p.fault != "signature invalid") continue;
    run.fail(file + ": " + printableText(fullName(*p.record)) + " is signed with another key: its signature " +
             "does not match " + builtInKeyDescription() + "; " + knownSigner(file, p.record->name));
  }
}

int runInstall(const ToolRun& run, const ParsedArguments& a) {
  if (!a.has("root")) return run.usage("missing --root DIR");
  if (a.operands().empty()) return run.usage("no FILE given");
  if (::geteuid() != 0)
    return run.fail("needs root: it enters a mount namespace and changes its root directory");
  std::string error;
  // Opened once: every install and the post-installation step work from this
  // descriptor, never from the path again.
  UniqueFd root = openInstallRoot(a.value("root"), error);
  if (!root) return run.fail(error);
  // The engine's status line is for a terminal; a pipe or a file gets lines.
  if (a.has("quiet"))
    setEngineOutputStyle(EngineOutputStyle::Problems);
  else if (::isatty(STDOUT_FILENO) != 1)
    setEngineOutputStyle(EngineOutputStyle::Lines);
  // Turns false at the first failure and is never set back, so a later success cannot hide it.
  bool allInstalled = true;
  for (const std::string& file : a.operands()) {
    if (!checkPackageFile(run, file)) {
      allInstalled = false;
      continue;
    }
    int result = installIntoRoot(root.get(), file, a.has("direct"));
    if (result != 0) {
      // Pushes out buffered standard output first, so that lines already printed come before the
      // explanation on standard error when both go to the same place.
      std::fflush(stdout);
      explainForeignKey(run, file);
      run.fail(file + " was not installed");
      allInstalled = false;
    }
  }
  // Runs once, after the last FILE, and also when some FILE failed. If the step itself fails, the
  // status is a failure even though every file was installed.
  if (a.has("post-install") && !runPostInstallInRoot(root.get())) return kExitFailure;
  return allInstalled ? kExitOk : kExitFailure;
}

}  // namespace

const ToolCommand& installCommand() {
  // A 0 in an option's second field means it has no one-letter form; here only quiet has one.
  static const ToolCommand command{
      "install",
      "install package files into a directory tree, as an installation does",
      "--root DIR [--direct] [--post-install] [--quiet] FILE...",
      "Installs package and bundle files into the directory tree DIR exactly as an\n"
      "installation installs them onto its target disk: each FILE by an install job of\n"
      "its own, one after another, in a mount namespace of its own with DIR as its root\n"
      "directory. DIR must hold the directories flash/ (the installed system, with the\n"
      "package database in flash/var/pdb/, made when missing) and ram/ (room for staged\n"
      "files). Nothing outside DIR is changed. Needs root.\n",
      {{"root", 0, OptionKind::Value, "DIR", "the tree to install into"},
       {"direct", 0, OptionKind::Flag, nullptr,
        "install the files into DIR itself (DIR/PATH, not\nDIR/flash/PATH) without install checks, as the\n"
        "installer installs its drivers package into its\nown root; the package's database entry is\n"
        "still written, under DIR/flash/var/pdb/"},
       {"post-install", 0, OptionKind::Flag, nullptr,
        "then run the installed system's post-installation\nstep (its rc.postinstall or its boot-loader tool)\n"
        "as an installation does, confined to DIR: DIR\nbecomes its whole file system, with a /dev of its\n"
        "own (null, zero, urandom, tty), no network, no\nrestart, no module loading, no mounts and no\n"
        "device nodes of its own making"},
       {"quiet", 'q', OptionKind::Flag, nullptr, "print only errors and warnings"}},
      "The environment variable bootimage, when set, keeps a package that can serve as\n"
      "the boot image as flash/bootimage. On a terminal the engine shows its status\n"
      "line; on a pipe or a file one line per package instead. Exit 0 when every FILE\n"
      "was installed, 1 when one was not (the engine's messages tell why).\n",
      runInstall};
  return command;
}

}  // namespace qv
