// make-media: builds installation media (netboot kernel and initramfs,
// CD-ROM, staging area) and ready-made installation disk images.
#include <cstdio>
#include <cstring>

#include "media_commands.h"

namespace {

const char kHelp[] =
    "Usage: make-media COMMAND [options]\n"
    "  netboot  a kernel and an initramfs holding the installer as /sbin/init\n"
    "  drivers  the drivers package a network installation gets from the server\n"
    "  iso      a bootable installation CD with package files\n"
    "  staging  a drive image whose FAT file system carries a staging installation\n"
    "  disk     a ready-made installation disk image\n"
    "  demo-packages  the package set of a small router system that boots from disk\n"
    "'make-media COMMAND --help' tells more.\n";

struct Command {
  const char* name;
  int (*run)(int, char**);
};

const Command kCommands[] = {{"netboot", qv::runNetbootCommand},
                             {"drivers", qv::runDriversCommand},
                             {"iso", qv::runIsoCommand},
                             {"staging", qv::runStagingCommand},
                             {"disk", qv::runDiskCommand},
                             {"demo-packages", qv::runDemoPackagesCommand}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  for (const Command& c : kCommands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  std::fprintf(stderr, "make-media: unknown command '%s'\n%s", argv[1], kHelp);
  return 2;
}
