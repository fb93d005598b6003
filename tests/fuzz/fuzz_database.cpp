// The database text files of an old disk are outside input: loading an entry
// must survive any content, lists that load must write back and read again
// unchanged, and removal must never form a path outside /flash.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "pkg/file_plan.h"
#include "pkg/package_database.h"

namespace {

std::string root;
const char* const kNames[] = {"version", "deps",  "provides", "conflicts",
                              "bundle",  "files", "disabled", "enabled"};

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (root != path) ::remove(path);
  return 0;
}

// Each input starts from an empty root, so every file is new.
void put(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !qv::writeFully(fd, text.data(), text.size())) abort();
  ::close(fd);
}

bool sameRefs(const std::vector<qv::PackageRef>& a, const std::vector<qv::PackageRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].minVersion != b[i].minVersion ||
        a[i].maxVersion != b[i].maxVersion || a[i].weight != b[i].weight)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under $TMPDIR, which run-fuzzer points into a scratch directory it
  // removes even after a crash; a normal exit removes it here.
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qvfuzz-db.XXXXXX";
  if (!::mkdtemp(pattern.data())) abort();
  root = pattern;
  qv::PackageDatabase::instance().quiet = true;
  atexit([] {
    ::nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    ::rmdir(root.c_str());
  });
  return 0;
}

// The input holds the entry's files one after another, separated by "\x00\x01"
// (a missing piece leaves that file out; an empty one is an empty file).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string entry = root + "/entry/";
  ::nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  if (::mkdir(entry.c_str(), 0700) != 0) abort();
  size_t pos = 0;
  std::string schedule;
  for (size_t i = 0; i <= sizeof kNames / sizeof kNames[0] && pos <= input.size(); ++i) {
    size_t end = input.find(std::string("\0\1", 2), pos);
    std::string piece = input.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (i < sizeof kNames / sizeof kNames[0]) {
      put(entry + kNames[i], piece);
    } else {
      schedule = root + "/schedule";
      put(schedule, piece);
    }
    if (end == std::string::npos) break;
    pos = end + 2;
  }

  qv::InstalledPackage loaded("fuzz");
  qv::loadEntryAt(loaded, entry, schedule.empty() ? root + "/none" : schedule);

  for (const std::string& recorded : loaded.files) {
    std::string installed = qv::installedPathOf(recorded);
    if (installed.empty()) continue;
    if (installed.compare(0, 7, "/flash/") != 0 || installed.find("/../") != std::string::npos ||
        installed.find("/./") != std::string::npos || installed.find("//") != std::string::npos ||
        installed.find('\0') != std::string::npos ||
        installed.compare(installed.size() - 3, 3, "/..") == 0)
      abort();
  }

  // Lists written back read the same.
  std::string out = root + "/out";
  for (auto [list, weight] :
       {std::pair{&loaded.deps, false}, {&loaded.provides, true}, {&loaded.conflicts, false}}) {
    qv::FilePlan plan;
    if (!qv::writeRefList(plan, out, *list, weight)) abort();
    plan.commit();
    std::vector<qv::PackageRef> again;
    if (!qv::readRefList(out, again, weight) || !sameRefs(again, *list)) abort();
  }
  return 0;
}
