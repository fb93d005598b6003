#pragma once
// The network installation: the welcome screen, the network cards, the
// drivers package from the installation server (installed into the running
// installer, its disk and USB drivers loaded), the target drive, the
// machine label from a floppy disk, the server's offer, the disk, then one
// file after another (packages to install jobs, configuration scripts under
// /flash), the reset request, the post-installation step and the farewell
// to the server.
#include <string>
#include <string_view>

#include "disk/install_context.h"

namespace qv {

struct InstallServerSession;

// The machine label's default, sent when no floppy disk gives one.
extern const char kDefaultMachineLabel[];
// Longest label kept from the floppy disk's label file.
constexpr size_t kMaxMachineLabel = 63;

// True after a complete installation (the caller restarts at once); false
// after a failure, whose reason has been printed.
bool runNetworkInstallation(InstallContext& context);

// The label as sent: only the ASCII letters, digits and punctuation of the
// first line of the floppy's label file, in their order; the default when
// nothing is left.
std::string cleanMachineLabel(std::string_view firstLine);

// A file the server sends is a configuration script when its name has 5 to
// 31 characters and ends in ".scr".
bool isConfigurationScriptName(std::string_view name);

// The network flow's feed of an install job (installFromSession of the
// install jobs) for the file the session's current transfer is reading from
// the installation server (readFileData).
bool installFromSession(InstallContext& context, InstallServerSession& session, bool keepImage, bool verbose);

}  // namespace qv
