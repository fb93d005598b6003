#pragma once
// How preparing a drive shows its progress. The installer's console gets
// the formatting percentage redrawn in place with carriage returns and the
// progress dots (the default); a tool whose output goes to a pipe or a file
// takes lines.
namespace qv {

enum class DiskOutputStyle {
  Console,   // percentages redrawn in place, dots while the table is written
  Lines,     // no carriage returns: each step's last line, once
  Problems,  // no progress at all; errors as ever
};
// Process-wide.
void setDiskOutputStyle(DiskOutputStyle style);
DiskOutputStyle diskOutputStyle();

}  // namespace qv
