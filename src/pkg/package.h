/*
 * Carries what is known of a package from its header or database entry to the code that decides on
 * it. One derived record adds the path and length of a file, the other the installed state. A
 * bundle owns its members through unique_ptr, and records cannot be copied, so they are passed by
 * reference.
 */
#pragma once
// The package record family, references by name and version range, and the
// predicates dependency resolution and the menu rest on. All pure.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/file_list.h"
#include "pkg/name_order.h"
#include "pkg/package_version.h"

namespace qv {

constexpr uint32_t kFlagBootImage = 1u << 0;
// writeEntry then leaves out the version, reference lists, bundle and files, but still updates the
// disabled and enabled markers.
constexpr uint32_t kFlagNoDatabaseFiles = 1u << 1;
constexpr uint32_t kPlaceholderMark = 0xffffffff;
constexpr size_t kMaxNameLength = 16;

struct PackageRef {
  std::string name;
  PackageVersion minVersion = 0;  // 0: no lower bound
  PackageVersion maxVersion = 0;  // 0: no upper bound
  int32_t weight = 0;             // only meaningful in a provides list
};

class Package {
 public:
  explicit Package(std::string packageName = {}) : name(std::move(packageName)) {}
  // Members are held as Package pointers; deleting a derived record through one needs a virtual
  // destructor.
  virtual ~Package() = default;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  std::string name;
  PackageVersion version = 0;
  uint32_t buildTime = 0;
  uint32_t flags = 0;
  std::string architecture;
  std::string description;
  bool imageMark = false;
  std::vector<PackageRef> deps;
  std::vector<PackageRef> provides;
  std::vector<PackageRef> conflicts;
  bool isBundle = false;
  std::vector<std::unique_ptr<Package>> members;
};

class PackageFile : public Package {
 public:
  using Package::Package;
  std::string path;
  uint32_t fileLength = 0;
  bool selected = false;
};

enum class PendingAction : uint8_t { None = 0, Uninstall = 1, Enable = 2, Disable = 3 };

class InstalledPackage : public Package {
 public:
  using Package::Package;
  FileList files;
  // An empty name makes writeEntry remove the bundle file of the entry.
  PackageRef bundle;
  bool disabled = false;
  // A load sets this for an enabled marker, or a disabled one whose first line is not "auto".
  bool userForced = false;
  // Besides a schedule file, a version or reference list that cannot be parsed makes a load set
  // Uninstall.
  PendingAction pendingAction = PendingAction::None;
};

bool sameName(std::string_view a, std::string_view b);
bool rangesOverlap(const PackageRef& r1, const PackageRef& r2);
bool satisfies(const Package& p, const PackageRef& ref);
bool providesOverlap(const Package& p, const PackageRef& ref);
bool dependsOn(const Package& a, const Package& b);
bool conflictsWith(const Package& a, const Package& b);
bool matchesNameOrMember(const Package& p, std::string_view name);
int compareVersions(const Package& a, const Package& b, bool reverse);
bool isPlaceholder(const Package& p);

std::string fullName(const Package& p);
std::string refText(const PackageRef& r);
PackageRef exactRef(const Package& p);
std::string databaseDir(const Package& p, bool relative);
int findByName(const std::vector<Package*>& list, std::string_view name);

}  // namespace qv
