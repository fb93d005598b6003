/*
 * Builds package files by running lpk through the shell and feeds one to a forked install job, so
 * tests can exercise the engine on real input. Files from build, bundle and put land in one
 * temporary directory, and the first two are signed with the same key and numbered from a shared
 * counter. runInstallJob then streams such a file into the job, and engineMessages reduces
 * captured output to comparable lines.
 */
#include "package_shelf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "base/eintr.h"
#include "pkg/file_plan.h"
#include "process/install_job.h"

namespace qv::test {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  // A single quote can't be escaped inside single quotes, so it closes the string, adds an escaped
  // quote and reopens: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void runOrThrow(const std::string& command) {
  std::string output;
  if (runCommand(command + " 2>&1", &output) != 0)
    throw std::runtime_error(command + " failed:\n" + output);
}

int engineWithStatus(const PreviousPackages& previousPackages, bool keepImage, bool quiet) {
  int result = installFromStandardInput(previousPackages, keepImage, quiet);
  // _exit skips the stdio flush, so buffered messages would be lost without this. The status keeps
  // only the low eight bits: -1 arrives as 255.
  std::fflush(nullptr);
  ::_exit(result & 0xff);
}

}  // namespace

// key_ is made inside dir_, so dir_ must stay declared before it.
PackageShelf::PackageShelf() : key_(testPrivateKey(dir_)) {}

std::string PackageShelf::build(const std::string& name, const std::string& version,
                                const std::map<std::string, std::string>& files,
                                const std::string& options,
                                const std::set<std::string>& executables) {
  const std::string tree = dir_.file("tree" + std::to_string(++trees_));
  ::mkdir(tree.c_str(), 0755);
  for (const auto& [path, content] : files) {
    const std::string target = tree + "/" + path;
    makeDirectories(parentDirectory(target));
    writeText(target, content);
    ::chmod(target.c_str(), executables.count(path) ? 0755 : 0644);
  }
  // The counter keeps repeated builds of one name and version apart: a first build of base 1.0
  // gives base-1.0-1.lpk.
  const std::string out = dir_.file(name + "-" + version + "-" + std::to_string(trees_) + ".lpk");
  std::string buildTime =
      options.find("--build-time") == std::string::npos ? " --build-time 1000" : "";
  // options stays unquoted so that the shell splits it into separate arguments.
  runOrThrow(lpkPath() + " build --name " + quoted(name) + " --version " + quoted(version) +
             buildTime + " --root " + quoted(tree) + " --key " + quoted(key_) + " -o " +
             quoted(out) + " " + options);
  return out;
}

std::string PackageShelf::bundle(const std::string& name, const std::string& version,
                                 const std::vector<std::string>& members,
                                 const std::string& options) {
  const std::string out = dir_.file(name + "-" + version + "-" + std::to_string(++trees_) + ".lpk");
  std::string command = lpkPath() + " bundle --name " + quoted(name) + " --version " +
                        quoted(version) + " --key " + quoted(key_) + " -o " + quoted(out) + " " +
                        options;
  for (const std::string& member : members) command += " " + quoted(member);
  runOrThrow(command);
  return out;
}

std::string PackageShelf::put(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string out = dir_.file(name);
  writeFile(out, bytes);
  return out;
}

int runInstallJob(const std::string& packageFile, const PreviousPackages& previousPackages,
                  bool keepImage, bool quiet) {
  // As in the installer: a job that ends early makes the next write fail.
  std::signal(SIGPIPE, SIG_IGN);
  int fd = ::open(packageFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  FILE* job = startInstallJob(previousPackages, keepImage, quiet, engineWithStatus);
  if (!job) {
    ::close(fd);
    return -1;
  }
  uint8_t block[4096];
  ssize_t n;
  // A short write ends the feeding early, but the job is still finished below to collect its
  // status.
  while ((n = retryOnEintr([&] { return ::read(fd, block, sizeof block); })) > 0)
    if (std::fwrite(block, 1, static_cast<size_t>(n), job) != static_cast<size_t>(n)) break;
  ::close(fd);
  int status = finishInstallJob(job);
  // A job killed by a signal has no exit status and yields -1.
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> engineMessages(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last newline is dropped.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = output.substr(start, end - start);
    // "10%\r20%\rDone" leaves "Done".
    size_t cut = line.rfind('\r');
    if (cut != std::string::npos) line = line.substr(cut + 1);
    const std::string showCursor = "\033[?25h";
    if (line.compare(0, showCursor.size(), showCursor) == 0) line = line.substr(showCursor.size());
    lines.push_back(line);
  }
  return lines;
}

}  // namespace qv::test
