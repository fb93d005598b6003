// A stand-in for a program of the installed system (its shell, its
// boot-loader tool, a test program): reports how it was started, on its
// standard output and appended to "/probe.log" of its root directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string describe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "closed";
  char text[96];
  if (S_ISCHR(st.st_mode))
    std::snprintf(text, sizeof text, "char %u:%u", major(st.st_rdev), minor(st.st_rdev));
  else if (S_ISREG(st.st_mode))
    std::snprintf(text, sizeof text, "file %llu", static_cast<unsigned long long>(st.st_ino));
  else
    std::snprintf(text, sizeof text, "other");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report = "probe argv";
  for (int i = 0; i < argc; ++i) report += std::string(i ? "|" : " ") + argv[i];
  report += "\n";
  for (int fd = 0; fd <= 3; ++fd) report += "probe fd" + std::to_string(fd) + " " + describe(fd) + "\n";
  // Anything else inherited is named too (nothing, normally).
  for (int fd = 4; fd < 1024; ++fd)
    if (describe(fd) != "closed") report += "probe fd" + std::to_string(fd) + " " + describe(fd) + "\n";
  char cwd[256] = "?";
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '?';
  report += std::string("probe cwd ") + cwd + "\n";
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  int log = open("/probe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log >= 0) {
    ssize_t ignored = write(log, report.data(), report.size());
    static_cast<void>(ignored);
    close(log);
  }
  return 0;
}
