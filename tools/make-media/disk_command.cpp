#include <cstdio>

#include "media_commands.h"

namespace qv {

int runDiskCommand(int, char**) {
  std::fprintf(stderr, "make-media disk: not available in this build yet\n");
  return 1;
}

}  // namespace qv
