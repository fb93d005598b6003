#pragma once
// Installs package files into a directory tree the way an installation does,
// for building disk trees offline: each file in an install job of its own,
// in a child that has its own mount namespace and DIR as its root directory,
// so the engine's "/flash" and "/ram" are DIR/flash and DIR/ram and nothing
// outside DIR is reached.
#include <string>

#include "init/install_context.h"

namespace qv {

// DIR holds the directories flash/ and ram/, and its flash/ is not the
// machine's own /flash. False with a one-line reason.
bool checkInstallRoot(const std::string& root, std::string& error);

// Installs one package file into root: image mode, or direct mode (into
// root itself, without install checks). Returns the engine's result (0
// installed), or -1 after a report on stderr when the install could not be
// run at all. Needs root.
int installIntoRoot(const std::string& root, const std::string& packageFile, bool direct,
                    const PreviousPackages& previousPackages = {});

// Runs the installed system's post-installation step with root as the
// installer's root directory (root/flash the installed system), in new
// mount, PID, network, UTS and IPC namespaces: its programs can neither
// send anything nor restart the machine. The programs' output goes to
// /dev/null, as in an installation without a virtual terminal. False after
// a report on stderr when the step could not be run.
bool runPostInstallInRoot(const std::string& root);

}  // namespace qv
