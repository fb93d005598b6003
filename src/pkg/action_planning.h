#pragma once
// The pending-action planning after each install: starting from the pending
// actions of the installed packages (schedules, broken entries, members a
// newer bundle dropped), work out what else has to change and carry it out
// through the database's operations. Only the actions change until they are
// applied; applying them stages the changes in the install's plan.
#include <vector>

#include "pkg/file_plan.h"
#include "pkg/package_database.h"

namespace qv {

// Plans, then uninstalls and disables (removePackage, markDisabled) and
// enables (markEnabled). True when some package was changed; false also when
// the planning failed, in which case nothing was staged.
bool applyPendingActions(PackageDatabase& database, FilePlan& plan);

// Settles the pending actions of all installed packages and lists the
// packages to uninstall or disable (reverse database order) and those to
// enable (ordered by their needs). Fails, withdrawing every action, when no
// package would stay active.
bool planPendingActions(PackageDatabase& database, std::vector<InstalledPackage*>& removals,
                        std::vector<InstalledPackage*>& enables);

// Keeps what an active package needs: its bundle, and for each dependency
// without an active provider the best provider there is.
void keepNeeds(PackageDatabase& database, InstalledPackage& package);
// Withdraws a removal of provider, or enables it when it is disabled, and
// keeps what it needs in turn.
void keepProvider(PackageDatabase& database, InstalledPackage& provider);
// Disables the active packages that an active package conflicts with, and,
// for one that is to be enabled, those that conflict with it; a conflict
// with another package to be enabled withdraws its own enabling.
void settleConflicts(PackageDatabase& database, InstalledPackage& package);

}  // namespace qv
