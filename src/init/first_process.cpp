/*
 * Compares the process ID with 1 and prints the refusal itself, so a caller only has to exit.
 */
#include "init/first_process.h"

#include <unistd.h>

#include <cstdio>

namespace qv {

const char kNotFirstProcessMessage[] =
    "installer: runs only as the first process of an installation image";

bool runningAsFirstProcess() {
  if (::getpid() == 1) return true;
  std::fprintf(stderr, "%s\n", kNotFirstProcessMessage);
  return false;
}

}  // namespace qv
