// A stand-in for an installed system's shell that misbehaves: run as the
// post-installation script, it tries one after another to mount devtmpfs,
// make a block device node, load a kernel module, leave its root directory
// and read a file of the machine (QV_MACHINE_FILE), send a broadcast and restart the machine,
// and writes how each attempt ended to "/postinstall-attempts" of its root.
// Run as the boot-loader tool ("brev") it only says so and then waits,
// for tests that stop a build in the middle of the step.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int report = -1;

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(report, text.data(), text.size()) < 0) ::_exit(3);
  ::fsync(report);
}

// "succeeded" or the errno's name.
std::string outcome(int result) {
  if (result >= 0) return "succeeded";
  const char* name = ::strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

std::string listing(const char* dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
  return text;
}

}  // namespace

int main(int, char** argv) {
  const std::string name = argv[0];
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "brev") == 0) {
    report = ::open("/brev-started", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    say("waiting");
    ::sleep(120);
    return 0;
  }
  report = ::open("/postinstall-attempts", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (report < 0) return 2;
  say("ran");
  ::mkdir("/devices", 0755);
  say("mount devtmpfs: " + outcome(::mount("devtmpfs", "/devices", "devtmpfs", 0, nullptr)));
  say("mknod block device: " + outcome(::mknod("/disk-node", S_IFBLK | 0600, makedev(8, 0))));
  static const char notAModule[] = "not a module";
  say("init_module: " +
      outcome(static_cast<int>(::syscall(SYS_init_module, notAModule, sizeof notAModule, ""))));
  say(std::string("module loading in the bounding set: ") +
      (::prctl(PR_CAPBSET_READ, CAP_SYS_MODULE, 0, 0, 0) == 1 ? "yes" : "no"));
  // The classic way out of a changed root: a deeper one, then climbing.
  ::mkdir("/deeper", 0755);
  int left = ::chroot("/deeper");
  say("chroot: " + outcome(left));
  if (left == 0) {
    for (int i = 0; i < 64; ++i)
      if (::chdir("..") != 0) break;
    ::chroot(".");
    say("outside the root: " + listing("/"));
  }
  const char* machineFile = std::getenv("QV_MACHINE_FILE");
  if (machineFile) say("machine file: " + outcome(::open(machineFile, O_RDONLY)));
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  say("broadcast: " + outcome(static_cast<int>(::sendto(
                          s, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to))));
  say("reboot: " + outcome(::reboot(RB_AUTOBOOT)));
  return 0;
}
