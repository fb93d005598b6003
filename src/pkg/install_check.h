#pragma once
// The install check: before a package from a package file is installed, it
// is compared with the installed packages (same name, architecture,
// dependencies, conflicts). The findings go back to the caller, which decides
// whether the package is installed, installed disabled or omitted. Findings
// the caller accepts are recorded without a message.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pkg/package.h"
#include "pkg/package_database.h"

namespace qv {

enum class InstallFinding : uint32_t {
  Upgrade = 1,     // an older package of the same name is installed
  Downgrade = 2,   // a newer package of the same name is installed
  Unusable = 8,    // another architecture, or a dependency without an enabled provider
  Conflict = 16,   // an installed, enabled package conflicts with it
  Rebundled = 32,  // the same version is installed, in a bundle where this is not, or the reverse
  // The same version is installed, both in a bundle or neither: there is
  // nothing to install.
  AlreadyInstalled = 64,
};

// A set of findings.
class InstallFindings {
 public:
  constexpr InstallFindings() = default;
  constexpr InstallFindings(std::initializer_list<InstallFinding> findings) {
    for (InstallFinding f : findings) bits_ |= static_cast<uint32_t>(f);
  }
  static constexpr InstallFindings all() {
    return {InstallFinding::Upgrade,  InstallFinding::Downgrade, InstallFinding::Unusable,
            InstallFinding::Conflict, InstallFinding::Rebundled, InstallFinding::AlreadyInstalled};
  }

  constexpr bool has(InstallFinding f) const { return (bits_ & static_cast<uint32_t>(f)) != 0; }
  constexpr void add(InstallFinding f) { bits_ |= static_cast<uint32_t>(f); }
  constexpr void remove(InstallFinding f) { bits_ &= ~static_cast<uint32_t>(f); }
  constexpr bool empty() const { return bits_ == 0; }
  // The findings of this set that are not in other.
  constexpr InstallFindings without(InstallFindings other) const {
    return fromBits(bits_ & ~other.bits_);
  }
  constexpr InstallFindings with(InstallFindings other) const {
    return fromBits(bits_ | other.bits_);
  }
  constexpr uint32_t bits() const { return bits_; }
  constexpr bool operator==(const InstallFindings&) const = default;

 private:
  static constexpr InstallFindings fromBits(uint32_t bits) {
    InstallFindings f;
    f.bits_ = bits;
    return f;
  }
  uint32_t bits_ = 0;
};

// Compares package (not yet in the database) with the installed packages.
// At most one message is printed, for the first finding that is not accepted.
// inBundle: the package is a member of a bundle being installed.
InstallFindings checkInstallable(PackageDatabase& database, const Package& package, bool inBundle,
                                 InstallFindings accepted);

// Whether a package is in use once the pending actions are carried out: it is
// enabled and keeps it, or it is to be enabled (also when it is enabled
// already and the schedule says so again).
bool staysActive(const InstalledPackage& package);

// The installed packages, in database order, that satisfy or provide
// dependency; disabled ones only when asked. Placeholders never provide.
std::vector<InstalledPackage*> collectProviders(const PackageDatabase& database,
                                                const PackageRef& dependency, bool includeDisabled);

enum class ProviderStatus {
  Active,        // some provider stays or becomes active
  OnlyDisabled,  // none is active, but one stays installed disabled
  Gone,          // no provider, or only enabled ones that are being uninstalled
};
ProviderStatus providerStatus(const std::vector<InstalledPackage*>& providers);

// The first enabled installed package that conflicts with package, or null.
InstalledPackage* findConflicting(const PackageDatabase& database, const Package& package);

}  // namespace qv
