// The engine's decisions on small databases written as one line per package:
// the install check, the selection and ordering of lists, and the planning
// of pending actions. Nothing here touches a file.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_fixtures.h"
#include "pkg/action_planning.h"
#include "pkg/install_check.h"
#include "pkg/package_selection.h"
#include "ref_text.h"

namespace qv {
namespace {

using test::StdoutCapture;

// One package: "NAME VERSION [word]...", VERSION as lpk writes it or "ones"
// for a placeholder (all 32 bits of version and build time set). Words: dis,
// user, isbundle, act=uninstall|enable|disable, dep=REF, prov=REF[:W],
// conf=REF, bundle=NAME (member of that bundle), member=NAME (a member record
// of the same version, for lists of package files), arch=A, t=BUILDTIME,
// tag=TEXT (kept in the description, to tell copies apart).
template <typename Record>
std::unique_ptr<Record> parsePackage(const std::string& line) {
  // Words are separated by white space, so no value can contain a blank. Name and version come
  // first because a later member= word copies the version already parsed.
  std::istringstream words(line);
  std::string name, version, word;
  words >> name >> version;
  auto p = std::make_unique<Record>(name);
  if (version == "ones") {
    p->version = kPlaceholderMark;
    p->buildTime = kPlaceholderMark;
  } else if (!parseVersion(version, p->version)) {
    // ADD_FAILURE marks the test as failed but does not stop it, so a record is returned even for
    // a faulty line and callers need no null check.
    ADD_FAILURE() << "bad version in: " << line;
  }
  while (words >> word) {
    // Splits at the first equals sign only, so that version bounds stay in the value: dep=x>=2.0
    // gives the key "dep" and the value "x>=2.0". A word without the sign is a key with an empty
    // value.
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    // Captures the current word's value and the line by reference, so it is only good within this
    // round of the loop. Weights are allowed for prov= alone; the other two callers pass false.
    auto refOf = [&](bool weights) {
      PackageRef r;
      std::string error;
      if (!parseRefText(value, weights, r, error)) ADD_FAILURE() << error << " in: " << line;
      return r;
    };
    if (key == "dep") {
      p->deps.push_back(refOf(false));
    } else if (key == "prov") {
      p->provides.push_back(refOf(true));
    } else if (key == "conf") {
      p->conflicts.push_back(refOf(false));
    } else if (key == "arch") {
      p->architecture = value;
    } else if (key == "t") {
      p->buildTime = static_cast<uint32_t>(std::stoul(value));
    } else if (key == "isbundle") {
      p->isBundle = true;
    } else if (key == "member") {
      auto m = std::make_unique<Package>(value);
      m->version = p->version;
      p->members.push_back(std::move(m));
    } else if (key == "tag") {
      p->description = value;
    } else if constexpr (std::is_same_v<Record, InstalledPackage>) {
      // These words need fields that only an installed package has. The constexpr condition drops
      // the branch when Record is a package file, which would not compile otherwise; there such
      // words end in the failure below.
      if (key == "dis") {
        p->disabled = true;
      } else if (key == "user") {
        p->userForced = true;
      } else if (key == "bundle") {
        // The zeros leave the reference without version bounds, so the bundle is named by its name
        // alone.
        p->bundle = PackageRef{value, 0, 0, 0};
      } else if (word == "act=uninstall") {
        p->pendingAction = PendingAction::Uninstall;
      } else if (word == "act=enable") {
        p->pendingAction = PendingAction::Enable;
      } else if (word == "act=disable") {
        p->pendingAction = PendingAction::Disable;
      } else {
        ADD_FAILURE() << "unknown word " << word << " in: " << line;
      }
    } else {
      ADD_FAILURE() << "unknown word " << word << " in: " << line;
    }
  }
  return p;
}

// Package order equals line order, which the tests rely on: providers are listed, removals are
// reversed and ties are decided by the position in the database. The architecture is fixed to
// i386, the one the messages about foreign packages name.
std::unique_ptr<PackageDatabase> database(const std::vector<std::string>& lines) {
  auto db = std::make_unique<PackageDatabase>();
  db->architecture = "i386";
  for (const std::string& line : lines)
    db->packages.push_back(parsePackage<InstalledPackage>(line));
  return db;
}

const char* actionWord(PendingAction a) {
  // Without a default label a compiler that warns about unhandled enumerators points here when an
  // action is added. The return behind the switch serves values outside the enumeration.
  switch (a) {
    case PendingAction::None:
      return "none";
    case PendingAction::Uninstall:
      return "uninstall";
    case PendingAction::Enable:
      return "enable";
    case PendingAction::Disable:
      return "disable";
  }
  return "?";
}

// Names the findings in the order of the table below, not in the order they were found. Expected
// texts have to follow it, for example "Downgrade Unusable Conflict".
std::string findingsText(InstallFindings f) {
  std::string out;
  const std::pair<InstallFinding, const char*> names[] = {
      {InstallFinding::Upgrade, "Upgrade"},     {InstallFinding::Downgrade, "Downgrade"},
      {InstallFinding::Unusable, "Unusable"},   {InstallFinding::Conflict, "Conflict"},
      {InstallFinding::Rebundled, "Rebundled"}, {InstallFinding::AlreadyInstalled, "AlreadyInstalled"},
  };
  for (const auto& [finding, name] : names)
    if (f.has(finding)) out += out.empty() ? name : std::string(" ") + name;
  return out;
}

// The findings and the printed text are checked separately, because a finding is returned whether
// or not it is accepted. Accepting one only silences its message. Upgrade and Rebundled print
// nothing even when they are not accepted, as the rows with a later build and with a package now
// on its own show.
TEST(InstallCheck, FindingsAndTheirMessages) {
  const InstallFindings none;
  const InstallFindings upgrade{InstallFinding::Upgrade};
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    std::string candidate;
    // Whether the candidate comes as a member of a bundle. Compared with the installed copy of the
    // same version and build, a change in this gives Rebundled, no change gives AlreadyInstalled.
    bool inBundle;
    // The rows for members accept everything, so they print nothing. Most rows for packages on
    // their own accept just an upgrade.
    InstallFindings accepted;
    std::string findings;
    // At most one message per candidate. A downgrade warning, for instance, keeps the missing
    // dependency and the conflict from being printed, though both remain in the findings.
    std::string output;
  } cases[] = {
      {"nothing installed", {}, "a 1.0", false, upgrade, "", ""},
      {"older installed", {"a 0.9"}, "a 1.0", false, upgrade, "Upgrade", ""},
      {"same version, later build", {"a 1.0 t=5"}, "a 1.0 t=6", false, none, "Upgrade", ""},
      {"newer installed: the new package is named first",
       {"a 2.0"},
       "a 1.0",
       false,
       upgrade,
       "Downgrade",
       "WARNING: omitting package a-1.0: newer package a-2.0 is already installed\n"},
      {"newer installed, downgrade accepted",
       {"a 2.0"},
       "a 1.0",
       true,
       InstallFindings::all(),
       "Downgrade",
       ""},
      {"the same package again",
       {"a 1.0"},
       "a 1.0",
       false,
       upgrade,
       "AlreadyInstalled",
       "WARNING: omitting package a-1.0: it is already installed\n"},
      {"the same member again: accepted, without a message",
       {"a 1.0 bundle=B"},
       "a 1.0",
       true,
       InstallFindings::all(),
       "AlreadyInstalled",
       ""},
      {"same version, now in a bundle",
       {"a 1.0"},
       "a 1.0",
       true,
       InstallFindings::all(),
       "Rebundled",
       ""},
      {"same version, now on its own",
       {"a 1.0 bundle=B"},
       "a 1.0",
       false,
       upgrade,
       "Rebundled",
       ""},
      {"another architecture: the database's is named first",
       {},
       "a 1.0 arch=x86_64",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: it is not made for i386, but for x86_64\n"},
      {"another architecture and a missing dependency: one message",
       {},
       "a 1.0 arch=x86_64 dep=x",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: it is not made for i386, but for x86_64\n"},
      {"two missing dependencies: the first is named",
       {},
       "a 1.0 dep=x>=2.0 dep=y",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: x-2.0 is not installed, but is required\n"},
      {"a dependency met only by a disabled package is missing",
       {"x 1.0 dis"},
       "a 1.0 dep=x",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: x is not installed, but is required\n"},
      {"a dependency met by an old version is missing",
       {"x 1.0"},
       "a 1.0 dep=x>=2.0",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: x-2.0 is not installed, but is required\n"},
      {"a dependency met through provides",
       {"y 1.0 prov=x"},
       "a 1.0 dep=x",
       false,
       upgrade,
       "",
       ""},
      {"a placeholder provides nothing",
       {"y ones prov=x"},
       "a 1.0 dep=x",
       false,
       upgrade,
       "Unusable",
       "ERROR: can not install a-1.0: x is not installed, but is required\n"},
      {"an installed package conflicts with it",
       {"q 1.0 conf=a"},
       "a 1.0",
       false,
       upgrade,
       "Conflict",
       "ERROR: can not install a-1.0: it conflicts with q-1.0\n"},
      {"conflict accepted",
       {"q 1.0 conf=a"},
       "a 1.0",
       false,
       upgrade.with({InstallFinding::Conflict}),
       "Conflict",
       ""},
      {"a disabled package does not conflict",
       {"q 1.0 dis conf=a"},
       "a 1.0",
       false,
       upgrade,
       "",
       ""},
      {"only the candidate's own conflict list: no finding",
       {"q 1.0"},
       "a 1.0 conf=q",
       false,
       upgrade,
       "",
       ""},
      {"a warning stops the later messages",
       {"a 2.0", "q 1.0 conf=a"},
       "a 1.0 dep=x",
       false,
       upgrade,
       "Downgrade Unusable Conflict",
       "WARNING: omitting package a-1.0: newer package a-2.0 is already installed\n"},
      {"a member's findings print nothing",
       {"a 2.0 bundle=B", "q 1.0 conf=a"},
       "a 1.0 arch=arm dep=x",
       true,
       InstallFindings::all(),
       "Downgrade Unusable Conflict",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto db = database(c.installed);
    auto candidate = parsePackage<InstalledPackage>(c.candidate);
    // The capture begins after the lines are parsed and before the check, so it holds the output
    // of checkInstallable alone.
    StdoutCapture out;
    InstallFindings f = checkInstallable(*db, *candidate, c.inBundle, c.accepted);
    EXPECT_EQ(out.text(), c.output);
    EXPECT_EQ(findingsText(f), c.findings);
  }
}

// The status is what remains once the pending actions are carried out. One active provider
// outweighs all others, and a disabled one outweighs those that go. An enabled package marked for
// uninstalling counts as gone, but one that is already disabled still counts as disabled, even
// with the same mark.
TEST(InstallCheck, ProviderStatusAfterThePendingActions) {
  struct Case {
    std::vector<std::string> providers;
    ProviderStatus status;
  } cases[] = {
      {{}, ProviderStatus::Gone},
      {{"p 1.0"}, ProviderStatus::Active},
      {{"p 1.0 dis act=enable"}, ProviderStatus::Active},
      // Enabled and scheduled to be enabled again: active like any enabled one.
      {{"p 1.0 act=enable"}, ProviderStatus::Active},
      {{"p 1.0 act=uninstall"}, ProviderStatus::Gone},
      {{"p 1.0 act=disable"}, ProviderStatus::OnlyDisabled},
      {{"p 1.0 dis"}, ProviderStatus::OnlyDisabled},
      {{"p 1.0 dis act=uninstall"}, ProviderStatus::OnlyDisabled},
      {{"p 1.0 act=uninstall", "q 1.0 dis"}, ProviderStatus::OnlyDisabled},
      {{"p 1.0 act=disable", "q 1.0"}, ProviderStatus::Active},
  };
  for (const Case& c : cases) {
    auto db = database(c.providers);
    // Borrowed pointers: the database owns the packages and has to outlive the list.
    std::vector<InstalledPackage*> list;
    for (const auto& p : db->packages) list.push_back(p.get());
    EXPECT_EQ(providerStatus(list), c.status) << testing::PrintToString(c.providers);
  }
}

// A package provides its own name as well as what it lists. The name must match as a whole, so
// svc2 is no provider of svc, and the placeholder c is left out although it lists svc.
TEST(InstallCheck, ProvidersInDatabaseOrder) {
  auto db = database(
      {"a 1.0 prov=svc", "b 2.0 dis prov=svc>=1.0<=3.0", "svc 1.5", "c ones prov=svc", "svc2 1.0"});
  auto names = [](const std::vector<InstalledPackage*>& list) {
    std::string out;
    for (const InstalledPackage* p : list) out += p->name + " ";
    return out;
  };
  PackageRef svc{"svc", 0, 0, 0};
  // The last argument decides whether disabled packages are included, and b is the only disabled
  // one here.
  EXPECT_EQ(names(collectProviders(*db, svc, true)), "a b svc ");
  EXPECT_EQ(names(collectProviders(*db, svc, false)), "a svc ");
  // Asks for svc from version 2.0 on. The entry of a has no bounds and matches, the range 1.0 to
  // 3.0 of b contains 2.0, and the package svc itself is only 1.5.
  PackageRef newSvc{"svc", makeVersion(2, 0, kKindFinal, 0), 0, 0};
  EXPECT_EQ(names(collectProviders(*db, newSvc, true)), "a b ");
}

// Keeps the order of the list, which is part of what is tested. The tag in parentheses tells apart
// copies whose name and version are equal, as in "a-1.0(first)".
std::string listText(const std::vector<Package*>& list) {
  std::string out;
  for (const Package* p : list) {
    if (!out.empty()) out += " ";
    out += fullName(*p);
    if (!p->description.empty()) out += "(" + p->description + ")";
  }
  return out;
}

// The expected orders follow from taking the list front to back and putting each package first, or
// right behind the last one that it needs or that conflicts with it. For "a, b needing a, c" that
// gives a, then a b, then c a b. Copies of one package are compared by version, then by build
// time; an older copy goes with a warning, an equal one silently. Members of a bundle take part in
// this comparison.
TEST(PackageSelection, NewestCopyStaysAndNeedsComeFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::string result;
    std::string warnings;
  } cases[] = {
      {"unrelated packages come out reversed",
       {"a 1.0", "b 1.0", "c 1.0"},
       "c-1.0 b-1.0 a-1.0",
       ""},
      {"a package follows what it needs",
       {"a 1.0", "b 1.0 dep=a", "c 1.0"},
       "c-1.0 a-1.0 b-1.0",
       ""},
      {"a need placed later does not move it", {"b 1.0 dep=a", "a 1.0"}, "a-1.0 b-1.0", ""},
      {"after the last it needs", {"a 1.0", "b 1.0", "c 1.0 dep=a dep=b"}, "b-1.0 a-1.0 c-1.0", ""},
      {"through provides", {"a 1.0 prov=svc", "b 1.0 dep=svc"}, "a-1.0 b-1.0", ""},
      {"after a package that conflicts with it", {"q 1.0 conf=p", "p 1.0"}, "q-1.0 p-1.0", ""},
      {"older copies are dropped with a warning",
       {"a 1.0", "b 1.0", "a 2.0", "a 1.5"},
       "a-2.0 b-1.0",
       "WARNING: omitting package a-1.0: newer package is already provided\n"
       "WARNING: omitting package a-1.5: newer package is already provided\n"},
      {"the build time decides between equal versions",
       {"a 1.0 t=9 tag=old", "a 1.0 t=10 tag=new"},
       "a-1.0(new)",
       "WARNING: omitting package a-1.0: newer package is already provided\n"},
      {"of equal copies the first stays",
       {"a 1.0 tag=first", "a 1.0 tag=second", "a 1.0 tag=third"},
       "a-1.0(first)",
       ""},
      {"a bundle wins over an equal plain copy of its member",
       {"a 1.0", "B 1.0 isbundle member=a"},
       "B-1.0",
       ""},
      {"a newer member in a bundle drops the plain copy",
       {"B 2.0 isbundle member=a", "a 1.0"},
       "B-2.0",
       "WARNING: omitting package a-1.0: newer package is already provided\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Owns the records while the list only borrows them. Copies dropped from the list are still
    // freed here, and a growing vector moves the owners but not the records, so the pointers stay
    // valid.
    std::vector<std::unique_ptr<PackageFile>> owned;
    std::vector<Package*> list;
    for (const std::string& line : c.list) {
      owned.push_back(parsePackage<PackageFile>(line));
      list.push_back(owned.back().get());
    }
    // Left empty, so the result depends on the list alone.
    PackageDatabase db;
    StdoutCapture out;
    selectAndOrder(db, list, true);
    EXPECT_EQ(out.text(), c.warnings);
    EXPECT_EQ(listText(list), c.result);
  }
}

// The last argument governs only the warning. The older copy is dropped just the same, so the list
// ends up with b alone.
TEST(PackageSelection, QuietWithoutVerbose) {
  PackageFile a("a"), b("a");
  a.version = 1;
  b.version = 2;
  std::vector<Package*> list{&a, &b};
  PackageDatabase db;
  StdoutCapture out;
  selectAndOrder(db, list, false);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(list, std::vector<Package*>{&b});
}

// The plan as text: "remove[NAME:ACTION ...] enable[NAME ...]", or "failed"
// followed by the actions left on every package.
std::string planText(PackageDatabase& db) {
  // Both lists are filled by the planning and point into db, so they are read before the database
  // goes away.
  std::vector<InstalledPackage*> removals, enables;
  if (!planPendingActions(db, removals, enables)) {
    std::string out = "failed";
    // After a failure the two lists are not looked at. The actions left on the packages are shown
    // instead, since a failed plan has to reset them: both failing rows expect "none" everywhere.
    for (const auto& p : db.packages)
      out += std::string(" ") + p->name + ":" + actionWord(p->pendingAction);
    return out;
  }
  std::string out = "remove[";
  // The action is printed with each name because packages to disable and to uninstall share this
  // list, and planning can change the action a package started with.
  for (size_t i = 0; i < removals.size(); ++i)
    out += (i ? " " : "") + removals[i]->name + ":" + actionWord(removals[i]->pendingAction);
  out += "] enable[";
  for (size_t i = 0; i < enables.size(); ++i) out += (i ? " " : "") + enables[i]->name;
  return out + "]";
}

// Removals come in reverse database order, so that in these rows users go before their providers;
// packages to enable come with their needs first. A plan that leaves no package enabled fails,
// except for an empty database. That is why several rows contain an otherwise unrelated k: it
// stays enabled and lets the plan succeed.
TEST(ActionPlanning, PendingActionsSettle) {
  struct Case {
    const char* what;
    // The position of a line matters. Of two unrelated disabled providers the first is enabled,
    // and of two packages to enable that conflict the second wins.
    std::vector<std::string> db;
    // Two chains to compare: with "a, b needing a, c in conflict with a", c disables a, so b has
    // only a disabled provider and is disabled too, giving "b:disable a:disable". If a is marked
    // for uninstalling instead, an active b cancels that mark, while a disabled b does not hold a
    // back and is uninstalled with it. An enabled bundle left without an active member is expected
    // as uninstall, even if it was only to be disabled.
    std::string plan;
  } cases[] = {
      {"nothing pending", {"a 1.0", "b 1.0 dep=a"}, "remove[] enable[]"},
      {"an empty database", {}, "remove[] enable[]"},
      {"removals in reverse database order",
       {"a 1.0 act=uninstall", "k 1.0", "b 1.0 act=disable"},
       "remove[b:disable a:uninstall] enable[]"},
      // Cascades.
      {"only provider uninstalled: the disabled user goes too",
       {"a 1.0 act=uninstall", "b 1.0 dis dep=a", "k 1.0"},
       "remove[b:uninstall a:uninstall] enable[]"},
      {"no provider left at all", {"a 1.0", "b 1.0 dep=svc"}, "remove[b:uninstall] enable[]"},
      {"provider only disabled by a conflict: the user is disabled",
       {"a 1.0", "b 1.0 dep=a", "c 1.0 conf=a"},
       "remove[b:disable a:disable] enable[]"},
      {"cascade through a chain",
       {"a 1.0", "b 1.0 dep=a", "d 1.0 dep=b", "c 1.0 conf=a"},
       "remove[d:disable b:disable a:disable] enable[]"},
      {"a package that is already disabled stays as it is",
       {"a 1.0", "b 1.0 dis dep=a", "c 1.0 conf=a"},
       "remove[a:disable] enable[]"},
      {"a placeholder provides nothing",
       {"p ones prov=svc", "b 1.0 dep=svc"},
       "remove[b:uninstall] enable[]"},
      // Needs of active packages are kept.
      {"a needed provider is not uninstalled",
       {"a 1.0 act=uninstall", "b 1.0 dep=a"},
       "remove[] enable[]"},
      {"a needed provider is not disabled",
       {"a 1.0 act=disable", "b 1.0 dep=a"},
       "remove[] enable[]"},
      {"a needed disabled provider is enabled", {"a 1.0 dis", "b 1.0 dep=a"}, "remove[] enable[a]"},
      {"and what it needs in turn, needs first",
       {"a 1.0 dis", "x 1.0 dis dep=a", "b 1.0 dep=x"},
       "remove[] enable[a x]"},
      {"of unrelated providers the first in the database",
       {"p1 1.0 dis prov=svc", "p2 1.0 dis prov=svc", "b 1.0 dep=svc"},
       "remove[] enable[p1]"},
      {"of providers the one that needs the other",
       {"p1 1.0 dis prov=svc", "p2 1.0 dis prov=svc dep=p1", "b 1.0 dep=svc"},
       "remove[] enable[p1 p2]"},
      {"an enabled user's schedule enables a package again",
       {"a 1.0 act=enable", "b 1.0"},
       "remove[] enable[a]"},
      // Conflicts.
      {"an active package disables what it conflicts with",
       {"a 1.0", "c 1.0 conf=a"},
       "remove[a:disable] enable[]"},
      {"a package to enable disables what conflicts with it",
       {"a 1.0 dis act=enable", "q 1.0 conf=a"},
       "remove[q:disable] enable[a]"},
      {"of two packages to enable in conflict the second wins",
       {"a 1.0 dis act=enable", "q 1.0 dis act=enable conf=a", "k 1.0"},
       "remove[] enable[q]"},
      {"an enabled package scheduled for enabling is not disabled by a conflict",
       {"a 1.0 act=enable", "c 1.0 conf=a"},
       "remove[c:disable] enable[a]"},
      // Bundles.
      {"a disabled bundle disables its members",
       {"B 1.0 isbundle act=disable", "m 1.0 bundle=B", "k 1.0"},
       "remove[m:disable B:uninstall] enable[]"},
      {"an uninstalled bundle takes its members",
       {"B 1.0 isbundle act=uninstall", "m 1.0 bundle=B", "k 1.0"},
       "remove[m:uninstall B:uninstall] enable[]"},
      {"an enabled bundle enables its disabled members",
       {"B 1.0 dis isbundle act=enable", "m 1.0 dis bundle=B"},
       "remove[] enable[m B]"},
      {"a bundle whose members all go goes too",
       {"B 1.0 isbundle", "m1 1.0 bundle=B act=uninstall", "m2 1.0 bundle=B act=uninstall",
        "k 1.0"},
       "remove[m2:uninstall m1:uninstall B:uninstall] enable[]"},
      {"a bundle with an active member stays",
       {"B 1.0 isbundle", "m1 1.0 bundle=B act=uninstall", "m2 1.0 bundle=B"},
       "remove[m1:uninstall] enable[]"},
      {"a bundle without members goes",
       {"B 1.0 isbundle", "k 1.0"},
       "remove[B:uninstall] enable[]"},
      {"a bundle whose member stays disabled is not enabled",
       {"B 1.0 dis isbundle act=enable", "m 1.0 dis bundle=B", "q 1.0 dis act=enable conf=m"},
       "remove[] enable[q]"},
      {"a needed member keeps its bundle",
       {"B 1.0 isbundle act=disable", "m 1.0 bundle=B", "k 1.0 dep=m"},
       "remove[] enable[]"},
      // Failure.
      {"disabling everything fails",
       {"a 1.0 act=disable", "b 1.0 act=uninstall dep=a"},
       "failed a:none b:none"},
      {"nothing enabled at all fails",
       {"a 1.0 dis", "b 1.0 dis act=disable"},
       "failed a:none b:none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planning changes the pending actions in the records, so each row needs a database of its
    // own.
    auto db = database(c.db);
    EXPECT_EQ(planText(*db), c.plan);
  }
}

TEST(ActionPlanning, BundlesNamingEachOtherDoNotRecurseForever) {
  // Damaged entries: each names the other as its bundle.
  auto db = database(
      {"a 1.0 dis isbundle bundle=b act=enable", "b 1.0 dis isbundle bundle=a act=enable"});
  // Both are enabled, each once. The later one comes first, as with unrelated packages in the
  // selection test.
  EXPECT_EQ(planText(*db), "remove[] enable[b a]");
}

}  // namespace
}  // namespace qv
