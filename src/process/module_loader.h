#pragma once
// Kernel modules loaded without any module tool: each file under the running
// kernel's module directory is mapped and handed to the module-loading call.
// No dependency resolution: lists load strictly in order and a module that
// fails is passed over.

namespace qv {

// Relative to "/lib/modules/<release>/"; each list ends with a null entry.
extern const char* const kDiskDriverModules[];
extern const char* const kUsbModules[];
extern const char* const kFatModules[];
// The early network driver start-up always loads (no "kernel/" prefix).
extern const char kEarlyNetworkModule[];

// 0 on success, -1 on any failure. A missing file and a module the kernel
// refuses are silent; a file that cannot be sized or mapped is reported.
int loadModule(const char* relativePath);
// Loads every entry in order; failures do not stop the list.
void loadModuleList(const char* const* list);

}  // namespace qv
