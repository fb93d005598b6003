// make-media drivers: the drivers package of a network installation, the
// disk-driver and USB list modules of one kernel in a signed package that
// the installer installs into its own running root before it loads those
// lists. Written by the same code as lpk build, from a staging tree.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"
#include "command_line.h"
#include "kernel_package.h"
#include "media_commands.h"
#include "module_plan.h"
#include "output_file.h"
#include "package_signer.h"
#include "package_writer.h"
#include "pkgfile/package_file_reader.h"
#include "ref_text.h"
#include "tree_archive.h"

#ifndef QV_DEFAULT_KERNEL_CACHE
#define QV_DEFAULT_KERNEL_CACHE "kernel-cache"
#endif

namespace qv {

namespace {

constexpr char kDefaultName[] = "quorvant-drivers";
constexpr char kDefaultVersion[] = "1.0";

const char kHelp[] =
    "Usage: make-media drivers --kernel-deb auto|FILE --key KEYFILE -o FILE [--cache DIR]\n"
    "                          [--name NAME] [--version TEXT]\n"
    "Writes a signed package holding the kernel's modules of the installer's\n"
    "disk-driver and USB lists, at lib/modules/RELEASE/<list path> as a netboot\n"
    "image places them. A network installation installs it into the running\n"
    "installer (direct mode) and then loads those lists; install-server hands it\n"
    "out by the kernel release the machine names (--drivers RELEASE=FILE, RELEASE\n"
    "as make-media netboot writes it to DIR/kernel-release). Made for images of\n"
    "make-media netboot --without-drivers.\n"
    "  --kernel-deb   a Debian linux-image package file, or auto: Debian's current\n"
    "                 linux-image-*-amd64, fetched with apt-get download into the cache\n"
    "  --key          the private key to sign with, readable by its owner only\n"
    "                 (default: $LPK_KEY_FILE)\n"
    "  --name         package name (default: quorvant-drivers)\n"
    "  --version      package version (default: 1.0)\n"
    "  --cache        where fetched and unpacked kernel packages are kept\n"
    "                 (default: " QV_DEFAULT_KERNEL_CACHE
    ")\n"
    "  -o             the package file to write\n"
    "The build time is SOURCE_DATE_EPOCH when set, else now.\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "make-media drivers: %s\nTry 'make-media drivers --help'.\n",
               message.c_str());
  return 2;
}

int failure(const std::string& message) {
  std::fprintf(stderr, "make-media drivers: %s\n", message.c_str());
  return 1;
}

// The tree the package is archived from, in a mkdtemp directory. The
// signals that end a build from the terminal are held while it exists, so
// an interrupted build still removes it (and dies once it is gone).
class StagingTree {
 public:
  ~StagingTree() { remove(); }

  bool make(std::string& error) {
    sigset_t ending;
    sigemptyset(&ending);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, &saved_);
    holding_ = true;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/make-media-drivers.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      error = "cannot make a staging directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
              std::strerror(errno);
      return false;
    }
    path_ = pattern;
    return true;
  }

  // Copies source to path (relative, no leading "/") with mode 0644, making
  // the directories on the way with mode 0755.
  bool addFile(const std::string& path, const std::string& source, std::string& error) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string dir = path_ + "/" + path.substr(0, slash);
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("cannot make", dir, error);
      if (::chmod(dir.c_str(), 0755) != 0) return fail("cannot change the mode of", dir, error);
    }
    std::string bytes;
    if (!readWholeFile(source, bytes)) return fail("cannot read", source, error);
    std::string target = path_ + "/" + path;
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd || ::fchmod(fd.get(), 0644) != 0 || !writeFully(fd.get(), bytes.data(), bytes.size()))
      return fail("cannot write", target, error);
    return true;
  }

  const std::string& path() const { return path_; }

  void remove() {
    if (!path_.empty()) {
      ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
      path_.clear();
    }
    if (holding_) {
      ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
      holding_ = false;
    }
  }

 private:
  static int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP ? ::rmdir(path) != 0 : ::unlink(path) != 0)
      std::fprintf(stderr, "make-media drivers: cannot remove '%s': %s\n", path,
                   std::strerror(errno));
    return 0;
  }

  static bool fail(const char* what, const std::string& path, std::string& error) {
    error = std::string(what) + " '" + path + "': " + std::strerror(errno);
    return false;
  }

  std::string path_;
  sigset_t saved_;
  bool holding_ = false;
};

bool buildTime(uint32_t& seconds) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (!epoch) {
    seconds = static_cast<uint32_t>(std::time(nullptr));
    return true;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(epoch, &end, 10);
  if (!*epoch || *epoch == '-' || *end || errno != 0 || v > UINT32_MAX) return false;
  seconds = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int runDriversCommand(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  if (!cl.parse(argc, argv,
                {{"kernel-deb", true, false},
                 {"key", true, false},
                 {"o", true, false},
                 {"cache", true, false},
                 {"name", true, false},
                 {"version", true, false},
                 {"help", false, false},
                 {"h", false, false}},
                error))
    return usage(error);
  if (cl.has("help") || cl.has("h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!cl.positionals().empty()) return usage("unexpected argument '" + cl.positionals()[0] + "'");
  if (cl.value("kernel-deb").empty()) return usage("missing --kernel-deb auto|FILE");
  if (cl.value("o").empty()) return usage("missing -o FILE");
  std::string keyFile = keyFileArgument(cl.value("key"));
  if (keyFile.empty()) return usage("missing --key KEYFILE (or LPK_KEY_FILE)");

  Package package(cl.has("name") ? cl.value("name") : kDefaultName);
  if (!validPackageName(package.name, error)) return usage(error);
  std::string version = cl.has("version") ? cl.value("version") : kDefaultVersion;
  if (!parseVersion(version, package.version)) return usage("bad version '" + version + "'");
  if (!buildTime(package.buildTime)) return usage("bad SOURCE_DATE_EPOCH");
  // The key first: a kernel is not fetched for a package that cannot be signed.
  PrivateKey key;
  if (!readPrivateKeyFile(keyFile, key, error)) return failure(error);

  media::KernelTree kernel;
  if (!media::prepareKernel(cl.value("kernel-deb"),
                            cl.has("cache") ? cl.value("cache") : QV_DEFAULT_KERNEL_CACHE, kernel))
    return 1;
  media::ModulePlan plan;
  if (!media::planModules(kernel.moduleDirectory, {}, plan)) return 1;
  package.description = "disk and USB drivers for kernel " + kernel.release;

  Bytes filesPart;
  std::vector<ArchivedEntry> entries;
  size_t modules = 0;
  {
    StagingTree staging;
    if (!staging.make(error)) return failure(error);
    std::string moduleRoot = "lib/modules/" + kernel.release + "/";
    for (const media::ModulePlan::Placement& p : plan.placements) {
      if (!p.driverList) continue;
      if (!staging.addFile(moduleRoot + p.imagePath, kernel.moduleDirectory + "/" + p.source,
                           error))
        return failure(error);
      ++modules;
    }
    if (modules == 0)
      return failure("kernel " + kernel.release +
                     " has none of the disk-driver and USB list modules");
    if (!archiveTree(staging.path(), filesPart, entries, error)) return failure(error);
  }
  Bytes parts;
  if (!writePackageParts(package, false, &filesPart, key, parts, error)) return failure(error);
  Bytes file = fileHeader(kPackageMagic, parts.size());
  file.insert(file.end(), parts.begin(), parts.end());
  if (!writeOutputFile(cl.value("o"), file, error)) return failure(error);
  std::printf("%s: %s, kernel %s, %zu module files\n", cl.value("o").c_str(),
              fullName(package).c_str(), kernel.release.c_str(), modules);
  return 0;
}

}  // namespace qv
