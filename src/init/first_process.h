#pragma once
// The installer, its pre-init and its probing variant take over the machine
// they start on: they mount devtmpfs, find the disks and restart without a
// sync. They run only as the first process of an installation image, never
// when someone starts them by hand on a running system.

namespace qv {

extern const char kNotFirstProcessMessage[];

// True in the first process (PID 1). Elsewhere prints kNotFirstProcessMessage
// as one line on standard error and returns false; the caller exits 1.
bool runningAsFirstProcess();

}  // namespace qv
