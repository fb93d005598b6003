// make-media: builds installation media (netboot kernel and initramfs,
// CD-ROM, staging drive), drivers packages, ready-made installation disk
// images and the demo system's packages.
#include "media_commands.h"

int main(int argc, char** argv) { return qv::runTool(qv::makeMediaTool(), argc, argv); }
