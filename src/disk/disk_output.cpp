/*
 * Keeps one output style for the whole program, Console until changed.
 */
#include "disk/disk_output.h"

namespace qv {

namespace {

DiskOutputStyle style = DiskOutputStyle::Console;

}  // namespace

void setDiskOutputStyle(DiskOutputStyle newStyle) { style = newStyle; }

DiskOutputStyle diskOutputStyle() { return style; }

}  // namespace qv
