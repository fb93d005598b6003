#include <unistd.h>

#include <cstdio>

#include "command_line.h"
#include "commands.h"
#include "root_install.h"

namespace qv {

namespace {
const char kHelp[] =
    "Usage: lpk install --root DIR [--direct] FILE...\n"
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
    "\n"
    "The environment variable bootimage, when set, keeps a package that can serve as\n"
    "the boot image as flash/bootimage. Exit 0 when every FILE was installed, 1 when\n"
    "one was not (the engine's messages tell why).\n";
}

int runInstall(int argc, char** argv) {
  CommandLine cl;
  int exitCode = kExitOk;
  if (!parseCommand("install", kHelp, argc, argv, {{"root", true, false}, {"direct", false, false}},
                    cl, exitCode))
    return exitCode;
  if (!cl.has("root")) return usageError("install", "missing --root DIR");
  if (cl.positionals().empty()) return usageError("install", "no FILE given");
  if (::geteuid() != 0)
    return failure("install",
                   "needs root: it enters a mount namespace and changes its root directory");
  std::string root = cl.value("root");
  std::string error;
  if (!checkInstallRoot(root, error)) return failure("install", error);
  bool allInstalled = true;
  for (const std::string& file : cl.positionals()) {
    int result = installIntoRoot(root, file, cl.has("direct"));
    if (result != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "lpk install: %s was not installed\n", file.c_str());
      allInstalled = false;
    }
  }
  return allInstalled ? kExitOk : kExitFailure;
}

}  // namespace qv
