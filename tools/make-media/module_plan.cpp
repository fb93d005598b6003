/*
 * Decides which module files an image holds and in what order its pre-init loads them. planModules
 * indexes the kernel's modules by normal name, places what the installer's lists name, and then
 * orders the unlisted modules those need, followed by the preloads. Dependencies are read from the
 * module files on demand and cached for the length of the call. leaveOutDriverLists works on a
 * finished plan, because it looks at preinitModules to decide which driver files must stay.
 */
#include "module_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "base/io.h"
#include "module_info.h"
#include "media_messages.h"
#include "process/module_loader.h"

namespace qv::media {

const ModuleSubstitute kModuleSubstitutes[] = {
    {"kernel/fs/ext2/ext2.ko", "kernel/fs/ext4/ext4.ko", "Debian's ext4 driver mounts ext2 (EXT4_USE_FOR_EXT2)"},
    {"kernel/fs/ext3/ext3.ko", "kernel/fs/ext4/ext4.ko", "the ext4 driver mounts ext3"},
    {"kernel/drivers/usb/usb-common.ko", "kernel/drivers/usb/common/usb-common.ko", "moved to usb/common"},
    {"drivers/net/atl1c.ko", "kernel/drivers/net/ethernet/intel/e1000/e1000.ko",
     "the early network driver's slot gets QEMU's default card, the Intel e1000"},
};
// The header declares the array without a bound, so its length can only be computed here.
const size_t kModuleSubstituteCount = sizeof kModuleSubstitutes / sizeof kModuleSubstitutes[0];

namespace {

// Cuts at the first ".ko": "kernel/fs/ext4/ext4.ko" gives "ext4".
std::string baseName(const std::string& path) {
  std::string file = path.substr(path.rfind('/') + 1);
  return file.substr(0, file.find(".ko"));
}

// Normal module name -> path relative to the module directory, for every
// module file of the kernel.
void indexModules(const std::string& root, const std::string& relative, std::map<std::string, std::string>& index) {
  DIR* d = ::opendir((root + "/" + relative).c_str());
  // A directory that cannot be opened adds nothing; planModules reports the case where the whole
  // index stays empty.
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Following these two entries would make the recursion run in circles.
    if (name == "." || name == "..") continue;
    std::string path = relative + "/" + name;
    struct stat st;
    if (::stat((root + "/" + path).c_str(), &st) != 0) continue;
    // Only names ending in exactly ".ko" are indexed, so "ext4.ko.xz" is passed over. If two files
    // share a normal name, emplace keeps the one met first.
    if (S_ISDIR(st.st_mode))
      indexModules(root, path, index);
    else if (name.size() > 3 && name.substr(name.size() - 3) == ".ko")
      index.emplace(normalModuleName(baseName(name)), path);
  }
  ::closedir(d);
}

}  // namespace

bool planModules(const std::string& moduleDirectory, const std::vector<std::string>& preloads, ModulePlan& plan,
                 const std::vector<std::string>& preloadsIfPresent) {
  std::map<std::string, std::string> index;
  indexModules(moduleDirectory, "kernel", index);
  if (index.empty()) {
    reportProblem("no modules under " + moduleDirectory + "/kernel");
    return false;
  }
  std::map<std::string, ModuleInfo> infos;
  // Reads a module file at most once. A module that is not in the index, or whose file cannot be
  // read or parsed, gets an empty ModuleInfo and so counts as needing nothing. References into the
  // map stay valid while later calls add entries.
  auto infoOf = [&](const std::string& name) -> ModuleInfo& {
    auto [it, fresh] = infos.try_emplace(name);
    if (fresh && index.count(name)) {
      std::string text;
      if (readWholeFile(moduleDirectory + "/" + index[name], text))
        parseModuleInfo(std::vector<uint8_t>(text.begin(), text.end()), it->second);
    }
    return it->second;
  };
  // Soft dependencies name aliases too ("crc32c"); they are looked up among
  // the crypto and library modules, where such providers live.
  std::map<std::string, std::string> aliases;
  // Reads each module file under these two directories. When several modules claim an alias, the
  // first in name order provides it.
  for (const auto& [name, path] : index)
    if (path.rfind("kernel/crypto/", 0) == 0 || path.rfind("kernel/lib/", 0) == 0)
      for (const std::string& a : infoOf(name).aliases) aliases.emplace(a, name);
  std::map<std::string, std::vector<std::string>> needs;
  // The direct needs of a module, soft ones first. A soft need is dropped when neither a module
  // nor an alias answers to it, while a hard one is kept even without a file, so that order can
  // caution about it.
  auto dependsOf = [&](const std::string& name) -> const std::vector<std::string>& {
    auto [it, fresh] = needs.try_emplace(name);
    if (fresh) {
      const ModuleInfo& info = infoOf(name);
      for (const std::string& d : info.softPre) {
        std::string n = normalModuleName(d);
        if (index.count(n))
          it->second.push_back(n);
        else if (aliases.count(d))
          it->second.push_back(aliases[d]);
      }
      for (const std::string& d : info.depends) it->second.push_back(normalModuleName(d));
    }
    return it->second;
  };

  // The lists' paths.
  std::set<std::string> listed;
  std::vector<std::pair<const char*, bool>> paths;  // with "on a driver list"
  // Each list ends with a null pointer. Paths of the FAT list, like the early network driver
  // below, are not marked as driver list paths, so leaveOutDriverLists keeps them.
  for (const char* const* list : {kDiskDriverModules, kUsbModules, kFatModules})
    for (const char* const* entry = list; *entry; ++entry) paths.emplace_back(*entry, list != kFatModules);
  paths.emplace_back(kEarlyNetworkModule, false);
  for (const auto& [path, driverList] : paths) {
    std::string source = path;
    // Only the source changes; the image path stays the list's. For "kernel/fs/ext2/ext2.ko" the
    // file read is ext4.ko, but it is placed as ext2.ko.
    for (size_t i = 0; i < kModuleSubstituteCount; ++i)
      if (source == kModuleSubstitutes[i].listPath) source = kModuleSubstitutes[i].debianPath;
    struct stat st;
    if (::stat((moduleDirectory + "/" + source).c_str(), &st) != 0) {
      plan.absent.push_back(path);
      continue;
    }
    plan.placements.push_back({path, source, driverList});
    // Takes the name from the source, since dependencies name the real module: the ext2 path
    // enters "ext4" here.
    listed.insert(normalModuleName(baseName(source)));
  }

  // What a module needs, first: depth first, each module once.
  std::set<std::string> ordered;
  std::function<void(const std::string&)> order = [&](const std::string& name) {
    // Marked before its needs are visited, so modules that need each other do not recurse forever.
    if (!ordered.insert(name).second) return;
    for (const std::string& d : dependsOf(name)) order(d);
    if (!index.count(name)) {
      reportCaution("module " + name + " not in this kernel");
      return;
    }
    // Added after the recursion: if a needs b and b needs c, the list becomes c, b, a.
    plan.preinitModules.push_back(index[name]);
    // Compares image paths, not sources. A module placed only under a substitute's list path still
    // gets a file at its own path, because that is the path preinitModules names.
    bool placed = std::any_of(plan.placements.begin(), plan.placements.end(),
                              [&](const ModulePlan::Placement& p) { return p.imagePath == index[name]; });
    if (!placed) plan.placements.push_back({index[name], index[name]});
  };
  // A listed module the given one needs, directly or not; empty when none.
  std::function<std::string(const std::string&, std::set<std::string>&)> listedNeed =
      [&](const std::string& name, std::set<std::string>& seen) -> std::string {
    for (const std::string& d : dependsOf(name)) {
      if (listed.count(d)) return d;
      // Skips modules already searched, which also ends cycles.
      if (!seen.insert(d).second) continue;
      std::string found = listedNeed(d, seen);
      if (!found.empty()) return found;
    }
    return {};
  };
  // Handles the unlisted needs of listed modules. One that in turn needs a listed module, at any
  // depth, goes to unloadable, because the listed one is not there yet when the pre-init runs. The
  // others are ordered, and that cannot pull in a listed module, since listedNeed has just
  // searched all they need.
  for (const std::string& name : listed) {
    for (const std::string& d : dependsOf(name)) {
      if (listed.count(d) || ordered.count(d)) continue;
      std::set<std::string> seen;
      std::string need = listedNeed(d, seen);
      if (need.empty())
        order(d);
      else if (std::find(plan.unloadable.begin(), plan.unloadable.end(), d + " (needs " + need + ")") ==
               plan.unloadable.end())
        plan.unloadable.push_back(d + " (needs " + need + ")");
    }
  }
  for (const std::string& name : preloads) {
    std::string n = normalModuleName(name);
    if (!index.count(n)) {
      reportProblem("--preload " + name + ": no such module in this kernel");
      return false;
    }
    // Calls order without the listedNeed test, so a preload brings listed modules into the
    // pre-init as well. Names ordered earlier are not repeated.
    order(n);
  }
  for (const std::string& name : preloadsIfPresent) {
    std::string n = normalModuleName(name);
    if (index.count(n))
      order(n);
    else
      plan.notPreloaded.push_back(name);
  }
  return true;
}

size_t leaveOutDriverLists(ModulePlan& plan, std::vector<std::string>& kept) {
  std::set<std::string> preinit(plan.preinitModules.begin(), plan.preinitModules.end());
  size_t before = plan.placements.size();
  // With 10 placements, 6 of them at driver list paths and 1 of those 6 loaded by the pre-init, 5
  // are removed, 5 stay and kept gains 1 path.
  std::erase_if(plan.placements, [&](const ModulePlan::Placement& p) {
    if (!p.driverList) return false;
    if (!preinit.count(p.imagePath)) return true;
    kept.push_back(p.imagePath);
    return false;
  });
  return before - plan.placements.size();
}

}  // namespace qv::media
