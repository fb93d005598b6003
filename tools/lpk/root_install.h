#pragma once
// Installs package files into a directory tree the way an installation does,
// for building disk trees offline: each file in an install job of its own,
// in a child that has its own mount namespace and the tree as its root
// directory, so the engine's "/flash" and "/ram" are DIR/flash and DIR/ram
// and nothing outside DIR is reached. The tree is opened once and used
// through its descriptor from then on, so its path cannot be swapped for
// another between the check and the install.
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "image_confinement.h"
#include "disk/install_context.h"

namespace qv {

// Opens DIR, which must hold the directories flash/ and ram/ and whose
// flash/ is not the machine's own /flash. Invalid with a one-line reason.
UniqueFd openInstallRoot(const std::string& root, std::string& error);
// The same check alone.
bool checkInstallRoot(const std::string& root, std::string& error);

// Installs one package file into the tree: image mode, or direct mode
// (into the tree itself, without install checks). Returns the engine's
// result (0 installed), or -1 after a report on stderr when the install
// could not be run at all. Needs root.
int installIntoRoot(int rootFd, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages = {});
int installIntoRoot(const std::string& root, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages = {});

// Runs the installed system's post-installation step with the tree as the
// installer's root directory (its flash/ the installed system), in new
// mount, PID, network, UTS and IPC namespaces and confined to the tree
// (image_confinement.h): its programs can neither reach the machine, nor
// send anything, nor restart it. devices are the image's own block devices
// its programs may use. Their output goes to /dev/null, as in an
// installation without a virtual terminal. False after a report on stderr
// when the step could not be run.
bool runPostInstallInRoot(int rootFd, const std::vector<ImageDevice>& devices = {});
bool runPostInstallInRoot(const std::string& root);

}  // namespace qv
