#include "pkg/install_orchestration.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "pkg/action_planning.h"
#include "pkg/engine_output.h"
#include "pkg/package_header_parser.h"
#include "pkg/package_installation.h"

namespace qv {

bool databaseOpened = false;

namespace {

const char kArchitecture[] = "i386";

// The copy of the stream in "/flash/image", written in large pieces (the
// stream arrives in small ones). Its write failures do not stop the reader;
// they are kept so that a short copy is never kept as an image. Until the
// package's header tells whether the copy can be kept at all (as its stored
// image or as the boot image), the bytes stay in memory; a copy nothing can
// keep, which commit would remove unread, is not written. A header that
// does not fit in memory, or none that could be read, leaves the copy whole.
class ImageCopy final : public ByteSink {
 public:
  explicit ImageCopy(int fd) : fd_(fd), buffer_(new uint8_t[kImageBufferSize]) {}
  bool write(const uint8_t* data, size_t n) override {
    if (error_ != 0) return false;
    if (state_ == State::Dropping) return true;
    if (used_ + n > kImageBufferSize) {
      state_ = State::Copying;
      if (!flush()) return false;
    }
    if (n >= kImageBufferSize) return put(data, n);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    return true;
  }
  // The header has been read: needed tells whether the copy can be kept.
  void decide(bool needed) {
    if (state_ != State::Pending) return;
    state_ = needed ? State::Copying : State::Dropping;
    if (!needed) used_ = 0;
  }
  // Writes out what is held; false when the copy failed, now or before.
  bool flush() {
    const size_t n = std::exchange(used_, 0);
    return error_ == 0 && (n == 0 || put(buffer_.get(), n));
  }
  void fail(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }
  int error() const { return error_; }

 private:
  static constexpr size_t kImageBufferSize = 64 * 1024;
  enum class State { Pending, Copying, Dropping };

  bool put(const uint8_t* data, size_t n) {
    if (writeFully(fd_, data, n)) return true;
    fail(errno);
    return false;
  }

  int fd_;
  int error_ = 0;
  State state_ = State::Pending;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
};

// Drops every record of that name from memory (nothing is scheduled).
void forget(PackageDatabase& database, const std::string& name) {
  auto& packages = database.packages;
  packages.erase(std::remove_if(packages.begin(), packages.end(),
                                [&](const auto& p) { return sameName(p->name, name); }),
                 packages.end());
}

int installDirect() {
  FdSource input(0);
  PackageFileReader reader(input, true, nullptr);
  reader.acceptParts({kPartHeader, kPartFiles, kPartSignature});
  reader.nextPart();
  InstalledPackage package;
  if (!parsePackageHeader(reader, package) || !isPlainName(package.name)) return 1;
  FilePlan plan;
  if (!installContents(package, plan, reader, true)) return 1;
  reportInstalled(package);
  plan.commit();
  return 0;
}

int installImage(PackageDatabase& database, const PreviousPackages& previousPackages) {
  UniqueFd image(retryOnEintr([] {
    return ::open(kImageFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!image) {
    std::fputs("ERROR: could not open image\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  int result;
  {
    FilePlan plan;
    std::string imageDirectory;
    bool bootImage = false;
    FdSource input(0);
    ImageCopy copy(image.get());
    PackageRef installed;
    const CopyNeed copyNeeded = [&copy](bool needed) { copy.decide(needed); };
    result = installStream(database, plan, input, {InstallFinding::Upgrade}, previousPackages,
                           &copy, imageDirectory, bootImage, &installed, &copyNeeded);
    copy.flush();
    if (::close(image.release()) != 0) copy.fail(errno);
    bool keepImage = !imageDirectory.empty();
    if (result == kStreamInstalled && copy.error() != 0 && (bootImage || keepImage)) {
      InstalledPackage named(installed.name);
      named.version = installed.minVersion;
      reportWriteFailure(named, "image", copy.error());
      result = kStreamNotInstalled;
    }
    if (result == kStreamInstalled) {
      if (bootImage) {
        plan.scheduleMove(kImageFile, kBootImageFile);
        if (keepImage) plan.scheduleSymlink(kBootImageFile, imageDirectory + "image");
      } else if (keepImage) {
        plan.scheduleMove(kImageFile, imageDirectory + "image");
      } else {
        // Nothing keeps this copy, and no stored image may be replaced by it.
        plan.scheduleRemove(kImageFile);
      }
      plan.commit();
    }
  }
  if (result != kStreamInstalled) ::unlink(kImageFile);
  return result == kStreamAlreadyInstalled ? kStreamInstalled : result;
}

}  // namespace

int installStream(PackageDatabase& database, FilePlan& plan, ByteSource& input,
                  InstallFindings accepted, const PreviousPackages& previousPackages,
                  ByteSink* copyTarget, std::string& imageDirectory, bool& bootImage,
                  PackageRef* installed, const CopyNeed* copyNeeded) {
  PackageFileReader reader(input, true, copyTarget);
  reader.acceptParts({kPartHeader, kPartBundleHeader, kPartOptionalMembers, kPartArchitecture,
                      kPartDependencies, kPartProvides, kPartConflicts, kPartKeptImage, kPartFiles,
                      kPartSignature});
  reader.nextPart();
  if (reader.partType() == kPartBundleHeader)
    return installBundle(database, plan, reader, accepted, previousPackages, imageDirectory,
                         bootImage, installed, copyNeeded);
  PackageInstall outcome = installPackage(database, plan, reader, accepted, previousPackages,
                                          nullptr, &imageDirectory, &bootImage, copyNeeded);
  if (outcome.alreadyInstalled) return kStreamAlreadyInstalled;
  if (!outcome.package) return kStreamNotInstalled;
  if (installed) *installed = exactRef(*outcome.package);
  return kStreamInstalled;
}

int installBundle(PackageDatabase& database, FilePlan& plan, PackageFileReader& reader,
                  InstallFindings accepted, const PreviousPackages& previousPackages,
                  std::string& imageDirectory, bool& bootImage, PackageRef* installed,
                  const CopyNeed* copyNeeded) {
  bootImage = false;
  auto owned = std::make_unique<InstalledPackage>();
  if (!parsePackageHeader(reader, *owned) || !isPlainName(owned->name)) return kStreamNotInstalled;
  // Kept as the bundle's image, or as the boot image when a member can be.
  if (copyNeeded) (*copyNeeded)(owned->imageMark || bootImageRequested());
  if (reader.partType() == kPartKeptImage) reader.nextPart();
  if (owned->imageMark) imageDirectory = databaseDir(*owned, false);
  const InstallFindings refused =
      checkInstallable(database, *owned, false, accepted).without(accepted);
  if (refused.has(InstallFinding::AlreadyInstalled)) return kStreamAlreadyInstalled;
  if (!refused.empty()) return kBundleRejected;
  replaceInstalled(database, plan, owned->name);
  if (!writeBundleEntry(*owned, plan)) return kStreamNotInstalled;
  const PackageRef bundleRef = exactRef(*owned);
  forget(database, owned->name);
  database.packages.push_back(std::move(owned));
  if (installed) *installed = bundleRef;

  std::vector<std::string> oldMembers;
  for (const auto& p : database.packages)
    if (sameName(p->bundle.name, bundleRef.name)) oldMembers.push_back(p->name);

  if (reader.partType() == kPartOptionalMembers) {
    std::vector<PackageRef> optional;
    if (!readRefList(reader, optional)) return kStreamNotInstalled;
    for (const PackageRef& entry : optional) {
      if (previousPackages.count(entry.name)) continue;
      // Stands in memory for the user's choice: members the user never had
      // meet a conflict and are installed disabled. Never written.
      auto stand = std::make_unique<InstalledPackage>();
      stand->conflicts.push_back(PackageRef{entry.name, 0, 0, 0});
      database.packages.push_back(std::move(stand));
    }
    reader.nextPart();
  }

  int counted = 0;
  while (reader.partType() == kPartHeader) {
    bool memberBootImage = false;
    PackageInstall member = installPackage(database, plan, reader, accepted, previousPackages,
                                           &bundleRef, nullptr, &memberBootImage);
    if (member.failed) return kStreamNotInstalled;
    if (!member.package) continue;
    const std::string& name = member.package->name;
    oldMembers.erase(std::remove_if(oldMembers.begin(), oldMembers.end(),
                                    [&](const std::string& n) { return sameName(n, name); }),
                     oldMembers.end());
    ++counted;
    if (memberBootImage) bootImage = true;
  }
  if (counted == 0) return kBundleEmpty;
  for (const auto& p : database.packages)
    for (const std::string& name : oldMembers)
      if (sameName(p->name, name)) p->pendingAction = PendingAction::Uninstall;
  applyPendingActions(database, plan);
  setStatusLine(database, "");
  reportNotice(database, "installed %s", refText(bundleRef).c_str());
  return kStreamInstalled;
}

int installFromStandardInput(const PreviousPackages& previousPackages, bool keepImage, bool quiet) {
  if (::chdir("/") != 0) {
    reportSystemError("chdir");
    return 1;
  }
  PackageDatabase& database = PackageDatabase::instance();
  if (!databaseOpened) {
    if (keepImage) databaseOpened = true;
    openDatabase(database, quiet, kArchitecture);
  }
  return keepImage ? installImage(database, previousPackages) : installDirect();
}

}  // namespace qv
