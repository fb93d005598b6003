// The installation image's init.
#include "init/first_process.h"
#include "init/start_up.h"

// The check comes first because runStartUp mounts file systems and restarts the machine.
int main(int argc, char** argv) {
  if (!qv::runningAsFirstProcess()) return 1;
  return qv::runStartUp(argc, argv, qv::installerEnvironment());
}
