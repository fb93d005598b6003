#include "init/start_up.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/eintr.h"
#include "base/process_state.h"
#include "process/module_loader.h"
#include "ui/console.h"

namespace qv {

const KernelMount kKernelMounts[3] = {
    {"proc", "/proc", "proc", false},
    {"devtmpfs", "/dev", "devtmpfs", false},
    {"sysfs", "/sys", "sysfs", true},
};

StartUpEnvironment installerEnvironment() { return {kKernelMounts, &installerFlows()}; }

namespace {

// LINUX_REBOOT_CMD_RESTART; no sync is issued before it.
void requestRestart() { ::reboot(RB_AUTOBOOT); }

void unmountTargets() {
  ::umount("/flash/boot");
  ::umount("/flash");
  ::umount("/floppy");
}

// SIGINT: aborts the installation until the flow has returned. Runs its whole
// sequence, the wait for ENTER included, inside the handler.
void abortHandler(int) {
  if (installFinished) return;
  std::puts("\n\nInstallation aborted");
  std::puts("Press ENTER to reboot");
  unmountTargets();
  waitForEnter();
  leaveRawMode(processConsole());
  std::fflush(stdout);
  requestRestart();
  // The handler never returns to the interrupted installation.
  ::_exit(1);
}

void mountKernelFileSystems(std::span<const KernelMount> mounts) {
  for (const KernelMount& m : mounts) {
    if (m.createTarget) ::mkdir(m.target, 0755);
    ::mount(m.source, m.target, m.type, 0, nullptr);
  }
  ::mkdir("/flash", 0755);
  ::mkdir("/ram", 0755);
}

// The virtual terminal when there is one; otherwise the standard streams
// move, in place, to the serial port, and child programs write to /dev/null.
// The probe opens without creating: a stream opened with "w" would create a
// plain file "/dev/tty0" in the writable devtmpfs and always succeed.
void chooseConsole() {
  int vt = ::open("/dev/tty0", O_WRONLY | O_CLOEXEC);
  if (vt >= 0) {
    ::close(vt);
    return;
  }
  childOutputDevice = "/dev/null";
  std::freopen("/dev/ttyS0", "r", stdin);
  std::freopen("/dev/ttyS0", "w", stdout);
  std::freopen("/dev/ttyS0", "w", stderr);
}

void setDisposition(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, nullptr);
}

bool hasStagingArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "-hdd-install") == 0) return true;
  return false;
}

// The first line of "/TYPE", at most 79 characters, without its newline;
// empty when the file cannot be read.
void readInstallationType(char (&text)[80]) {
  std::memset(text, 0, sizeof text);
  if (FILE* f = std::fopen("/TYPE", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = '\0';
    std::fclose(f);
  }
  if (char* newline = std::strchr(text, '\n')) *newline = '\0';
}

// Runs the flow the mode calls for; true when "Press ENTER to reboot" follows.
bool dispatch(bool staging, const char* type, InstallContext& context, const InstallFlows& flows) {
  if (staging) return !flows.stagingInstallation(context);
  if (std::strcmp(type, "cdrom") == 0) {
    enterRawMode(processConsole());
    std::puts("Loading drivers");
    loadModuleList(kDiskDriverModules);
    loadModuleList(kUsbModules);
    if (flows.discoverHardDrive(context)) flows.cdromInstallation(context);
    return true;
  }
  if (std::strcmp(type, "net") == 0) return !flows.networkInstallation(context);
  std::puts("FATAL ERROR: internal error");
  return true;
}

}  // namespace

int runStartUp(int argc, char** argv, const StartUpEnvironment& environment) {
  if (argc > 0 && argv[0] && std::strstr(argv[0], "init")) {
    std::fflush(nullptr);
    pid_t worker = ::fork();
    if (worker > 0) {
      // The parent only waits; the worker normally ends in the restart.
      int status = 0;
      if (retryOnEintr([&] { return ::waitpid(worker, &status, 0); }) < 0) return -1;
      return status;
    }
    // A failed fork leaves this process to do the work itself.
  }

  mountKernelFileSystems(environment.kernelMounts);
  chooseConsole();
  Console& console = processConsole();
  console.rawMode = false;
  setDisposition(SIGINT, abortHandler, 0);
  setDisposition(SIGPIPE, SIG_IGN, 0);
  setDisposition(SIGCHLD, SIG_DFL, SA_RESTART);
  loadModule(kEarlyNetworkModule);
  lcdFd = ::open("/dev/lcd", O_RDWR);
  InstallContext context;

  bool staging = hasStagingArgument(argc, argv);
  char type[80];
  readInstallationType(type);
  bool askForEnter = dispatch(staging, type, context, *environment.flows);

  installFinished = 1;
  if (askForEnter) {
    std::puts("Press ENTER to reboot");
    waitForEnter();
  }
  leaveRawMode(console);
  std::puts("");
  std::puts("Rebooting...");
  std::fflush(stdout);
  requestRestart();
  context.previousPackages.clear();
  return 0;
}

}  // namespace qv
