#pragma once
// The installer's entry: splits off a worker when running as init, mounts the
// kernel file systems, chooses the console, installs the signal handlers,
// loads the early network driver, opens the LCD, decides the installation
// mode from the command line and "/TYPE", runs that flow and restarts the
// machine.
#include <span>

#include "init/install_flows.h"

namespace qv {

// One kernel file system start-up mounts (flags 0, no data, result ignored).
struct KernelMount {
  const char* source;
  const char* target;
  const char* type;
  bool createTarget;  // create the target (mode 0755) first
};

// "/proc", "/dev" (devtmpfs) and "/sys", in this order.
extern const KernelMount kKernelMounts[3];

struct StartUpEnvironment {
  std::span<const KernelMount> kernelMounts;
  const InstallFlows* flows;
};

// The real machine's: kKernelMounts and installerFlows().
StartUpEnvironment installerEnvironment();

// Returns only in the waiting parent of the worker split (the worker's wait
// status, or -1) or when the restart request fails (0).
int runStartUp(int argc, char** argv, const StartUpEnvironment& environment);

}  // namespace qv
