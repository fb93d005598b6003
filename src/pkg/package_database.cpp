#include "pkg/package_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_dir.h"
#include "base/unique_fd.h"
#include "pkg/engine_output.h"
#include "pkg/package_header_parser.h"
#include "pkgfile/package_file_reader.h"

namespace qv {

namespace {

constexpr uint64_t kVersionFileSize = 32;
constexpr uint64_t kRefListFileSize = 1024;
constexpr uint64_t kFilesListSize = 4096;
constexpr uint64_t kBundleFileSize = 16;
constexpr uint64_t kMarkerFileSize = 8;
const char kFlashRoot[] = "/flash";
const char kBootImage[] = "/flash/bootimage";


bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whitespace-separated words of a text.
class WordReader {
 public:
  explicit WordReader(std::string_view text) : text_(text) {}
  bool next(std::string_view& word) {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) ++pos_;
    word = text_.substr(start, pos_ - start);
    return !word.empty();
  }
  bool nextUnsigned(uint32_t& value) {
    std::string_view word;
    if (!next(word)) return false;
    uint64_t v = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
  }
  bool nextSigned(int32_t& value) {
    std::string_view word;
    if (!next(word)) return false;
    bool negative = word[0] == '-';
    if (negative || word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    int64_t v = 0;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
      if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool canOpen(const std::string& path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  return fd.valid();
}

// The files of one entry directory, read once so that a load tries only the
// files that are there: every install loads every entry, and most of the
// files it asks for (provides, conflicts, bundle, the markers, image) are
// missing. A name the listing lacks cannot be opened; one it has is still
// opened and read as before (it may be a dangling link or a directory).
class EntryListing {
 public:
  // Everything "may exist": the state when the directory could not be read.
  EntryListing() = default;

  static EntryListing of(const std::string& dir) {
    EntryListing listing;
    UniqueDir stream(::opendir(dir.c_str()));
    if (!stream) return listing;
    listing.listed_ = true;
    while (const dirent* entry = ::readdir(stream.get())) {
      for (size_t i = 0; i < kNames.size(); ++i)
        if (std::strcmp(entry->d_name, kNames[i]) == 0) listing.present_ |= 1u << i;
    }
    return listing;
  }

  bool mayExist(const char* name) const {
    if (!listed_) return true;
    for (size_t i = 0; i < kNames.size(); ++i)
      if (std::strcmp(name, kNames[i]) == 0) return (present_ >> i) & 1u;
    return true;
  }

 private:
  static constexpr std::array<const char*, 9> kNames = {
      "version", "deps", "provides", "conflicts", "bundle", "files", "disabled", "enabled", "image"};
  bool listed_ = false;
  uint32_t present_ = 0;
};

// True when nothing below dir (ending in "/") can be opened: it is missing
// or no directory. Checked once for a whole load instead of once a package.
bool nothingBelow(const char* dir) {
  struct stat st;
  return ::stat(dir, &st) != 0;
}

// What one load of the database has already looked at.
struct DatabaseScan {
  std::vector<std::string> names;  // the entries, in directory order
  std::map<std::string, EntryListing, std::less<>> listings;
  bool schedules = true;  // false: no schedule file can exist
  bool storedImages = true;  // false: the images directory cannot be read

  const EntryListing& listingOf(const std::string& name) const {
    static const EntryListing unknown;
    auto it = listings.find(name);
    return it == listings.end() ? unknown : it->second;
  }
};

// Reads the database directory; false when it cannot be opened.
bool scanDatabase(DatabaseScan& scan, bool listEntries) {
  UniqueDir dir(::opendir(kDatabaseDirectory));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    scan.names.emplace_back(entry->d_name);
  }
  if (!listEntries) return true;
  for (const std::string& name : scan.names)
    scan.listings.emplace(name, EntryListing::of(kDatabaseDirectory + name + "/"));
  scan.schedules = !nothingBelow(kScheduleDirectory);
  scan.storedImages = !nothingBelow(kStoredImagesDirectory);
  return true;
}

bool readIfThere(const EntryListing& listing, const std::string& dir, const char* name,
                 std::string& text) {
  return listing.mayExist(name) && readWholeFile(dir + name, text);
}

// The first word of a text.
std::string firstWordOf(const std::string& text) {
  std::string_view word;
  WordReader(text).next(word);
  return std::string(word);
}

std::string absoluteDir(const InstalledPackage& package) {
  return databaseDir(package, false);
}

// Writes text into a staged file for path; on failure errno tells why.
bool stageText(FilePlan& plan, const std::string& path, uint64_t expectedSize,
               std::string_view text) {
  StagedOutput out = plan.stageFile(path, expectedSize, 0);
  out.write(text);
  if (out.close()) return true;
  errno = out.error();
  return false;
}

bool stageOrReport(const InstalledPackage& package, bool written, const char* item) {
  if (!written) reportWriteFailure(package, item, errno);
  return written;
}

// True when a component of path below "/flash" is a symbolic link: the
// intermediate ones, and with includeLast also the last, which a removal
// follows when it empties a directory.
bool passesThroughLink(const std::string& path, bool includeLast) {
  size_t from = sizeof kFlashRoot - 1;
  while (from < path.size()) {
    size_t slash = path.find('/', from + 1);
    bool last = slash == std::string::npos || slash + 1 >= path.size();
    if (last && !includeLast) return false;
    struct stat st;
    if (::lstat(path.substr(0, slash).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (last) return false;
    from = slash;
  }
  return false;
}

std::unique_ptr<InstalledPackage> freshPackage(const std::string& name) {
  return std::make_unique<InstalledPackage>(name);
}

// Reads a header and the parts after it into a record with an empty name.
// Returns false when no header could be read: the record then has no name,
// or one that is not a plain name (a name from the file becomes a directory
// below the database). A failure after the header record keeps what was
// read up to it; complete tells whether everything was read.
bool readStoredHeader(PackageFileReader& reader, InstalledPackage& package, bool& complete) {
  complete = parsePackageHeader(reader, package);
  return isPlainName(package.name);
}

// Reads the stored package file of one entry; the records it yields are
// appended (members before their bundle). A file damaged after a header
// still gives that package (its identity is what keeps it installed); only
// what follows the damage is lost.
void loadStoredFile(PackageDatabase& database, const std::string& entryName, int fd) {
  PackageFileReader reader(fd, false, -1);
  reader.acceptParts({kPartBundleHeader, kPartHeader, kPartText24, kPartText23, kPartDependencies,
                      kPartProvides, kPartConflicts});
  reader.nextPart();
  auto package = freshPackage({});
  bool complete = false;
  if (!readStoredHeader(reader, *package, complete)) {
    database.packages.push_back(freshPackage(entryName));
    return;
  }
  if (package->isBundle && complete) {
    PackageRef bundleRef = exactRef(*package);
    while (reader.partType() == kPartHeader) {
      auto member = freshPackage({});
      bool memberComplete = false;
      const bool readable = readStoredHeader(reader, *member, memberComplete);
      if (readable) {
        member->bundle = bundleRef;
        database.packages.push_back(std::move(member));
      }
      if (!memberComplete) break;
    }
  }
  database.packages.push_back(std::move(package));
}

}  // namespace

PackageDatabase& PackageDatabase::instance() {
  static PackageDatabase database;
  return database;
}

InstalledPackage* PackageDatabase::find(std::string_view name) const {
  for (const auto& package : packages)
    if (sameName(package->name, name)) return package.get();
  return nullptr;
}

bool isPlainName(std::string_view name) {
  // Opening the database passes over entries whose names begin with ".":
  // such a package could be installed but would never be found again.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string installedPathOf(std::string_view recorded) {
  if (recorded.find('\0') != std::string_view::npos) return {};
  std::vector<std::string_view> components;
  size_t pos = 0;
  while (pos <= recorded.size()) {
    size_t slash = std::min(recorded.find('/', pos), recorded.size());
    std::string_view component = recorded.substr(pos, slash - pos);
    pos = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return {};
    components.push_back(component);
  }
  // The absolute form already names the root it was installed below.
  if (!components.empty() && components.front() == "flash") components.erase(components.begin());
  if (components.empty()) return {};
  std::string path = kFlashRoot;
  for (std::string_view component : components) {
    path += '/';
    path += component;
  }
  if (passesThroughLink(path, false)) return {};
  return path;
}

namespace {

bool readRefListText(const std::string& text, std::vector<PackageRef>& list, bool withWeight) {
  WordReader words(text);
  for (;;) {
    std::string_view name;
    if (!words.next(name)) return true;
    PackageRef ref;
    ref.name = std::string(name);
    if (!words.nextUnsigned(ref.minVersion) || !words.nextUnsigned(ref.maxVersion)) return false;
    if (withWeight && !words.nextSigned(ref.weight)) return false;
    list.push_back(std::move(ref));
  }
}

bool readRefListIn(const EntryListing& listing, const std::string& dir, const char* name,
                   std::vector<PackageRef>& list, bool withWeight) {
  std::string text;
  if (!readIfThere(listing, dir, name, text)) return true;
  return readRefListText(text, list, withWeight);
}

// The entry's list of installed files; false when the entry has none. A
// load of the whole database reads it only when its paths are needed (the
// entry stays as it is until the install's plan is committed); otherwise it
// is read now and kept as text until then.
bool readFilesList(const EntryListing& listing, const std::string& dir, InstalledPackage& package,
                   bool whenNeeded) {
  struct stat st;
  if (!listing.mayExist("files") || ::stat((dir + "files").c_str(), &st) != 0) return false;
  if (whenNeeded) {
    package.files.assignFile(dir + "files");
    return true;
  }
  std::string text;
  if (readWholeFile(dir + "files", text)) package.files.assignText(std::move(text));
  return true;
}

// loadEntryAt with what the load knows of the entry directory; without a
// schedule file (null) no schedule is read.
void loadEntryIn(InstalledPackage& package, const EntryListing& listing, const std::string& dir,
                 const std::string* scheduleFile, bool filesWhenNeeded) {
  std::string text;
  if (package.version != 0) {
    // Loaded from a stored file, which names no installed files. The
    // members of a bundle that keeps its file have their list in their
    // entries: without it, removing or replacing them would leave their
    // files behind.
    readFilesList(listing, dir, package, filesWhenNeeded);
  } else {
    if (!readIfThere(listing, dir, "version", text)) text.clear();
    WordReader words(text);
    uint32_t version = 0, buildTime = 0;
    if (words.nextUnsigned(version) && words.nextUnsigned(buildTime)) {
      package.version = version;
      package.buildTime = buildTime;
    } else {
      package.pendingAction = PendingAction::Uninstall;
    }
    bool listsRead = readRefListIn(listing, dir, "deps", package.deps, false);
    listsRead = readRefListIn(listing, dir, "provides", package.provides, true) && listsRead;
    listsRead = readRefListIn(listing, dir, "conflicts", package.conflicts, false) && listsRead;
    if (!listsRead) package.pendingAction = PendingAction::Uninstall;
    std::string bundle;
    if (readIfThere(listing, dir, "bundle", text)) bundle = firstWordOf(text);
    if (!bundle.empty()) {
      package.bundle = PackageRef{bundle, 0, 0, 0};
      package.pendingAction = PendingAction::Uninstall;
    }
    if (!readFilesList(listing, dir, package, filesWhenNeeded)) package.isBundle = true;
  }
  package.userForced = false;
  std::string marker;
  if (listing.mayExist("disabled") && canOpen(dir + "disabled")) {
    package.disabled = true;
    readWholeFile(dir + "disabled", marker);
    package.userForced = marker.substr(0, marker.find('\n')) != "auto";
  } else {
    package.disabled = false;
    if (listing.mayExist("enabled") && canOpen(dir + "enabled")) package.userForced = true;
  }
  if (package.version == kPlaceholderMark && package.buildTime == kPlaceholderMark) return;
  std::string schedule;
  if (scheduleFile && readWholeFile(*scheduleFile, text)) schedule = firstWordOf(text);
  if (schedule == "uninstall") {
    package.pendingAction = PendingAction::Uninstall;
  } else if (schedule == "enable") {
    package.pendingAction = PendingAction::Enable;
    package.userForced = true;
  } else if (schedule == "disable") {
    package.pendingAction = PendingAction::Disable;
    package.userForced = true;
  }
}

void loadEntryWith(InstalledPackage& package, const DatabaseScan& scan) {
  const std::string schedule = kScheduleDirectory + package.name + "/schedule";
  loadEntryIn(package, scan.listingOf(package.name), absoluteDir(package),
              scan.schedules ? &schedule : nullptr, true);
}

void loadStoredImagesWith(PackageDatabase& database, const DatabaseScan& scan,
                          const std::string& source) {
  bool fromImages = source == kStoredImagesDirectory;
  if (fromImages && !scan.storedImages) return;
  for (const std::string& name : scan.names) {
    if (!fromImages && !scan.listingOf(name).mayExist("image")) continue;
    std::string stored = fromImages ? source + name : kDatabaseDirectory + name + "/image";
    UniqueFd fd(retryOnEintr([&] { return ::open(stored.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) continue;
    loadStoredFile(database, name, fd.get());
  }
}

}  // namespace

bool readRefList(const std::string& path, std::vector<PackageRef>& list, bool withWeight) {
  std::string text;
  if (!readWholeFile(path, text)) return true;
  return readRefListText(text, list, withWeight);
}

void loadEntryAt(InstalledPackage& package, const std::string& dir,
                 const std::string& scheduleFile) {
  // Every file is tried by its path, as if none were known to be missing.
  loadEntryIn(package, EntryListing(), dir, &scheduleFile, false);
}

void loadEntry(InstalledPackage& package) {
  loadEntryAt(package, absoluteDir(package), kScheduleDirectory + package.name + "/schedule");
}

bool loadStoredImages(PackageDatabase& database, const std::string& source) {
  DatabaseScan scan;
  if (!scanDatabase(scan, false)) return false;
  loadStoredImagesWith(database, scan, source);
  return true;
}

void openDatabase(PackageDatabase& database, bool quiet, const std::string& architecture) {
  database.quiet = quiet;
  database.architecture = architecture;
  // The directory is read once: nothing changes it while the install runs,
  // until its plan is committed.
  DatabaseScan scan;
  if (!scanDatabase(scan, true)) {
    reportWarning(database, "could not open repo");
    return;
  }
  loadStoredImagesWith(database, scan, kDatabaseDirectory);
  loadStoredImagesWith(database, scan, kStoredImagesDirectory);
  for (const auto& package : database.packages) loadEntryWith(*package, scan);
  for (const std::string& name : scan.names) {
    if (database.find(name)) continue;
    auto package = freshPackage(name);
    loadEntryWith(*package, scan);
    database.packages.push_back(std::move(package));
  }
}

bool writeRefList(FilePlan& plan, const std::string& path, const std::vector<PackageRef>& list,
                  bool withWeight) {
  std::string text;
  for (const PackageRef& ref : list) {
    text += ref.name;
    text += ' ';
    text += std::to_string(ref.minVersion);
    text += ' ';
    text += std::to_string(ref.maxVersion);
    if (withWeight) {
      text += ' ';
      text += std::to_string(ref.weight);
    }
    text += '\n';
  }
  return stageText(plan, path, kRefListFileSize, text);
}

bool writeFilesList(const InstalledPackage& package, FilePlan& plan, bool relative) {
  if (package.isBundle) return true;
  StagedOutput out = plan.stageFile(databaseDir(package, relative) + "files", kFilesListSize, 0);
  for (const std::string& path : package.files) {
    if (path.empty()) continue;
    out.write(std::string_view(path).substr(path[0] == '/' ? 1 : 0));
    out.write("\n");
  }
  if (out.close()) return true;
  errno = out.error();
  return false;
}

bool writeEntry(const InstalledPackage& package, FilePlan& plan, bool relative) {
  std::string d = databaseDir(package, relative);
  std::string a = absoluteDir(package);
  if (!package.imageMark && !(package.flags & kFlagNoDatabaseFiles)) {
    std::string version =
        std::to_string(package.version) + " " + std::to_string(package.buildTime) + "\n";
    if (!stageOrReport(package, stageText(plan, d + "version", kVersionFileSize, version),
                       "meta/version") ||
        !stageOrReport(package, writeRefList(plan, d + "deps", package.deps, false), "meta/deps"))
      return false;
    // An empty list removes the file of an earlier version, which would
    // otherwise still speak for this one.
    if (package.provides.empty()) {
      plan.scheduleRemove(d + "provides");
    } else if (!stageOrReport(package, writeRefList(plan, d + "provides", package.provides, true),
                              "meta/provides")) {
      return false;
    }
    if (package.conflicts.empty()) {
      plan.scheduleRemove(d + "conflicts");
    } else if (!stageOrReport(package,
                              writeRefList(plan, d + "conflicts", package.conflicts, false),
                              "meta/conflicts")) {
      return false;
    }
    if (package.bundle.name.empty()) {
      plan.scheduleRemove(d + "bundle");
    } else if (!stageOrReport(
                   package,
                   stageText(plan, d + "bundle", kBundleFileSize, package.bundle.name + "\n"),
                   "meta/bundle")) {
      return false;
    }
    if (!stageOrReport(package, writeFilesList(package, plan, relative), "meta/files"))
      return false;
  }
  if (package.disabled) {
    stageText(plan, a + "disabled", kMarkerFileSize, package.userForced ? "user\n" : "auto\n");
  } else {
    plan.scheduleRemove(a + "disabled");
  }
  if (!package.disabled && package.userForced) {
    stageText(plan, a + "enabled", kMarkerFileSize, "user\n");
  } else {
    plan.scheduleRemove(a + "enabled");
  }
  return true;
}

bool checkEntryDirectory(const InstalledPackage& package, FilePlan& plan, bool relative) {
  return plan.prepareDirectory(databaseDir(package, relative));
}

bool writeBundleEntry(const InstalledPackage& bundle, FilePlan& plan) {
  return checkEntryDirectory(bundle, plan, false) && writeEntry(bundle, plan, false);
}

void markDisabled(InstalledPackage& package, FilePlan& plan) {
  std::string a = absoluteDir(package);
  plan.scheduleRemove(a + "enabled");
  stageText(plan, a + "disabled", kMarkerFileSize, package.userForced ? "user\n" : "auto\n");
  package.disabled = true;
  package.pendingAction = PendingAction::None;
}

void markEnabled(InstalledPackage& package, FilePlan& plan) {
  std::string a = absoluteDir(package);
  plan.scheduleRemove(a + "disabled");
  if (package.userForced) {
    stageText(plan, a + "enabled", kMarkerFileSize, "user\n");
  } else {
    plan.scheduleRemove(a + "enabled");
  }
  package.disabled = false;
  package.pendingAction = PendingAction::None;
}

void removePackage(InstalledPackage& package, FilePlan& plan) {
  for (const std::string& recorded : package.files) {
    std::string installed = installedPathOf(recorded);
    if (!installed.empty()) plan.scheduleRemove(installed);
  }
  package.files.clear();
  // The entry directory is emptied through its own path, so neither it nor
  // anything above it may be a link.
  std::string a = absoluteDir(package);
  if (isPlainName(package.name) && !passesThroughLink(a, true)) {
    plan.scheduleRemove(a);
    plan.scheduleRemove(a + "image");
  }
  struct stat st;
  if ((package.flags & kFlagBootImage) && ::stat(kBootImage, &st) == 0 && st.st_nlink == 1)
    plan.scheduleRemove(kBootImage);
  package.pendingAction = PendingAction::None;
}

bool replaceInstalled(PackageDatabase& database, FilePlan& plan, std::string_view name) {
  for (auto it = database.packages.begin(); it != database.packages.end(); ++it) {
    if (!sameName((*it)->name, name)) continue;
    removePackage(**it, plan);
    database.packages.erase(it);
    return true;
  }
  return false;
}

}  // namespace qv
