#include <cstdio>

#include "media_commands.h"

namespace qv {

int runNetbootCommand(int, char**) {
  std::fprintf(stderr, "make-media netboot: not available in this build yet\n");
  return 1;
}

}  // namespace qv
