// lpk: makes, signs, inspects and verifies the installer's package files, and
// installs them into directory trees.
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "commands.h"

namespace {

const char kHelp[] =
    "Usage: lpk COMMAND [options]\n"
    "  keygen   create a private signing key and print its public key\n"
    "  build    make a signed package file from a directory tree\n"
    "  bundle   make a bundle file from member package files\n"
    "  info     show what a package file holds\n"
    "  verify   check the signatures of package files\n"
    "  install  install package files into a directory tree, as an installation does\n"
    "'lpk COMMAND --help' tells more.\n";

struct Command {
  const char* name;
  int (*run)(int, char**);
};

const Command kCommands[] = {{"keygen", qv::runKeygen},
                             {"build", qv::runBuild},
                             {"bundle", qv::runBundle},
                             {"info", qv::runInfo},
                             {"verify", qv::runVerify},
                             {"install", qv::runInstall}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return qv::kExitUsage;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kHelp, stdout);
    return qv::kExitOk;
  }
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  std::fprintf(stderr, "lpk: unknown command '%s'\n%s", argv[1], kHelp);
  return qv::kExitUsage;
}
