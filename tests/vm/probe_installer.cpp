// The installer's real start-up with two probing flows in place of hard-drive
// discovery and the CD-ROM installation, for VM tests of what start-up does
// on a machine: the worker split, the modules the lists load, the disk that
// appears, and a program of an installed system run with runProgram.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "init/first_process.h"
#include "base/process_state.h"
#include "init/start_up.h"
#include "process/program_runner.h"

namespace {

const std::set<std::string> kWatchedModules = {
    "ahci",    "ata_generic", "ata_piix", "cdrom",    "e1000",       "ext4",   "libahci",  "libata",
    "scsi_mod", "sd_mod",     "sr_mod",   "usb_common", "usb_storage", "usbcore", "uhci_hcd", "usbhid"};

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool probeMachine(qv::InstallContext&) {
  std::printf("probe worker %s, parent %d\n", getpid() == 1 ? "is PID 1" : "is not PID 1", static_cast<int>(getppid()));
  // The disk driver finds its disk in the background.
  for (int i = 0; i < 150 && !exists("/dev/sda"); ++i) usleep(100000);
  std::printf("probe /dev/sda %s\n", exists("/dev/sda") ? "present" : "missing");
  std::ifstream modules("/proc/modules");
  std::string line, loaded;
  std::set<std::string> seen;
  while (std::getline(modules, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (kWatchedModules.count(name)) seen.insert(name);
  }
  for (const std::string& name : seen) loaded += " " + name;
  std::printf("probe modules%s\n", loaded.c_str());
  return true;
}

std::string squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool probeInstalledProgram(qv::InstallContext&) {
  if (mount("/dev/sda", "/flash", "ext2", 0, nullptr) != 0) {
    std::perror("probe mount /dev/sda");
    return false;
  }
  int status = qv::runProgram("/bin/probe", "from-runProgram");
  std::printf("probe exit %d, output device %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              qv::childOutputDevice.c_str());
  if (qv::childOutputDevice == "/dev/tty9") {
    // What the program wrote is on the ninth virtual terminal's screen.
    std::ifstream screen("/dev/vcs9");
    std::stringstream text;
    text << screen.rdbuf();
    std::printf("probe tty9: %s\n", squeeze(text.str()).c_str());
  }
  std::ifstream log("/flash/probe.log");
  std::string line;
  while (std::getline(log, line)) std::printf("probe log: %s\n", line.c_str());
  umount("/flash");
  return true;
}

bool unused(qv::InstallContext&) {
  std::puts("probe: unexpected flow");
  return false;
}

const qv::InstallFlows kProbeFlows = {unused, unused, probeMachine, probeInstalledProgram};

}  // namespace

int main(int argc, char** argv) {
  if (!qv::runningAsFirstProcess()) return 1;
  return qv::runStartUp(argc, argv, {qv::kKernelMounts, &kProbeFlows});
}
