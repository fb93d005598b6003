// A stand-in for the installed system's boot-loader tool that reports the
// peak memory of the process that started it (the installer, which runs the
// post-installation step): VmHWM of its parent, written as "VmHWM: N kB" to
// "/var/log/installer-peak" of its root directory. proc is mounted on a
// directory of its own for the reading and unmounted again.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  const char* proc = "/.memory-probe-proc";
  ::mkdir(proc, 0700);
  if (::mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("memory probe: mount proc");
    return 1;
  }
  std::string line, peak = "VmHWM: unknown";
  if (FILE* status = std::fopen((std::string(proc) + "/" + std::to_string(::getppid()) + "/status").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, status))
      if (std::strncmp(buffer, "VmHWM:", 6) == 0) peak = buffer;
    std::fclose(status);
  }
  ::umount(proc);
  ::rmdir(proc);
  ::mkdir("/var", 0755);
  ::mkdir("/var/log", 0755);
  FILE* out = std::fopen("/var/log/installer-peak", "w");
  if (!out) return 1;
  std::fputs(peak.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
