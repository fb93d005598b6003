#include <unistd.h>

#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "root_install.h"

namespace qv {

namespace {
const char kHelp[] =
    "Usage: lpk install --root DIR [--direct] [--post-install] FILE...\n"
    "Installs package and bundle files into the directory tree DIR exactly as an\n"
    "installation installs them onto its target disk: each FILE by an install job of\n"
    "its own, one after another, in a mount namespace of its own with DIR as its root\n"
    "directory. DIR must hold the directories flash/ (the installed system, with the\n"
    "package database in flash/var/pdb/) and ram/ (room for staged files). Nothing\n"
    "outside DIR is changed. Needs root.\n"
    "\n"
    "  --root DIR   the tree to install into\n"
    "  --direct     install into DIR itself, without install checks and without a\n"
    "               database entry of the package (the installer's drivers package)\n"
    "  --post-install  then run the installed system's post-installation step (its\n"
    "               rc.postinstall or its boot-loader tool) as an installation does,\n"
    "               confined to DIR: DIR becomes its whole file system, with a /dev of\n"
    "               its own (null, zero, urandom, tty), no network, no restart, no\n"
    "               module loading, no mounts and no device nodes of its own making\n"
    "\n"
    "The environment variable bootimage, when set, keeps a package that can serve as\n"
    "the boot image as flash/bootimage. Exit 0 when every FILE was installed, 1 when\n"
    "one was not (the engine's messages tell why).\n";
}

int runInstall(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand(
          "install", kHelp, argc, argv,
          {{"root", true, false}, {"direct", false, false}, {"post-install", false, false}}, cl,
          exitCode))
    return exitCode;
  if (!cl.has("root")) return usageError("install", "missing --root DIR");
  if (cl.positionals().empty()) return usageError("install", "no FILE given");
  if (::geteuid() != 0)
    return failure("install",
                   "needs root: it enters a mount namespace and changes its root directory");
  std::string error;
  // Opened once: every install and the post-installation step work from this
  // descriptor, never from the path again.
  UniqueFd root = openInstallRoot(cl.value("root"), error);
  if (!root) return failure("install", error);
  bool allInstalled = true;
  for (const std::string& file : cl.positionals()) {
    int result = installIntoRoot(root.get(), file, cl.has("direct"));
    if (result != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "lpk install: %s was not installed\n", file.c_str());
      allInstalled = false;
    }
  }
  if (cl.has("post-install") && !runPostInstallInRoot(root.get())) return kExitFailure;
  return allInstalled ? kExitOk : kExitFailure;
}

}  // namespace qv
