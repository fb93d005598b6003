#pragma once
// The steps every flow ends with once the packages are in place: the licence
// marker, the installed system's post-installation script or else its
// boot-loader tool, sync, and unmounting the target disk.

namespace qv {

void runPostInstall();

}  // namespace qv
