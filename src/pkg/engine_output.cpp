/*
 * Prints the engine's progress and messages to standard output, in the form the process-wide style
 * selects. Progress becomes a bar handed to the status line, or in the Lines style a single line
 * for each new step. The text on screen is remembered in the database's statusLine, which later
 * calls use to skip, overwrite or redraw it. Errors and notices clear that line before printing; a
 * warning leaves it for the shared printing code to restore.
 */
#include "pkg/engine_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {

constexpr size_t kMessageBufferSize = 256;
constexpr size_t kBlankWidth = 79;
// Width up to the closing "]", which makes 77 characters and so stays within the 79 that are
// blanked.
constexpr size_t kProgressWidth = 76;

EngineOutputStyle outputStyle = EngineOutputStyle::Console;
// In the line styles: the step whose line was printed last.
std::string lastStep;

enum class MessageKind { Error, Warning, Notice };

void put(std::string_view text) {
  // Writes by length, because a view need not end in a zero byte, and a "%" in the text is printed
  // as it is.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void putSpaces(size_t n) {
  for (; n > 0; --n) std::fputc(' ', stdout);
}

// The shared body of the three reports: the message goes above the status
// line, which is blanked first and drawn again below it.
void printMessage(PackageDatabase& database, MessageKind kind, const char* prefix, const char* format,
                  va_list args) {
  char text[kMessageBufferSize];
  std::vsnprintf(text, sizeof text, format, args);
  if (database.quiet) return;
  if (outputStyle == EngineOutputStyle::Problems && kind == MessageKind::Notice) return;
  // Only a warning normally finds a status line here, since errors and notices have just removed
  // it.
  bool redraw = !database.statusLine.empty();
  if (redraw) {
    std::fputc('\r', stdout);
    // Without the blanks, a message shorter than the status line would leave the tail of that line
    // visible behind it.
    putSpaces(kBlankWidth);
    std::fputc('\r', stdout);
    std::fflush(stdout);
  }
  put(prefix);
  put(text);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (redraw) {
    put(database.statusLine);
    std::fflush(stdout);
  }
}

}  // namespace

void setEngineOutputStyle(EngineOutputStyle style) {
  outputStyle = style;
  // Forgetting the last step lets the first one under the new style print even if its text is the
  // same.
  lastStep.clear();
}

EngineOutputStyle engineOutputStyle() { return outputStyle; }

void setStatusLine(PackageDatabase& database, std::string_view text) {
  // The line styles show no status line: what it would show is told once,
  // by showProgress.
  if (outputStyle != EngineOutputStyle::Console) return;
  // An unchanged bar costs no output, however often progress is reported.
  if (database.quiet || text == database.statusLine) return;
  // The cursor is hidden while the line is rewritten and shown again at column 0.
  put("\033[?25l\r");
  put(text);
  // Covers what is left of a longer old line: replacing 77 characters by an empty text writes 77
  // spaces.
  if (database.statusLine.size() > text.size()) putSpaces(database.statusLine.size() - text.size());
  put("\r\033[?25h");
  std::fflush(stdout);
  database.statusLine = text;
}

void showProgress(PackageDatabase& database, std::string_view text, uint64_t consumed,
                  uint64_t total) {
  if (outputStyle != EngineOutputStyle::Console) {
    // Progress is reported repeatedly for one step, so only a change of text prints a line.
    if (database.quiet || outputStyle != EngineOutputStyle::Lines || text == lastStep) return;
    lastStep = text;
    put(text);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  std::string line(text);
  line += " [";
  // A text too long for the line gets a bar of width 0 instead of an unsigned wrap.
  size_t width = line.size() < kProgressWidth ? kProgressWidth - line.size() : 0;
  // The reader does not check the stated length, so a damaged file can read
  // past it: the bar stays within its width.
  if (consumed > total) consumed = total;
  // Multiplying first keeps the fraction: for "installing foo" width is 60, and 50 of 200 gives 15
  // "#" and 45 spaces. A total of 0 draws an empty bar.
  size_t filled = total == 0 ? 0 : static_cast<size_t>(consumed * width / total);
  line.append(filled, '#');
  line.append(width - filled, ' ');
  line += ']';
  setStatusLine(database, line);
}

void reportError(PackageDatabase& database, const char* format, ...) {
  // Must come before printMessage, which would otherwise draw the old status line again below the
  // error.
  setStatusLine(database, "");
  va_list args;
  va_start(args, format);
  printMessage(database, MessageKind::Error, "ERROR: ", format, args);
  va_end(args);
}

void reportWarning(PackageDatabase& database, const char* format, ...) {
  va_list args;
  va_start(args, format);
  printMessage(database, MessageKind::Warning, "WARNING: ", format, args);
  va_end(args);
}

void reportNotice(PackageDatabase& database, const char* format, ...) {
  setStatusLine(database, "");
  va_list args;
  va_start(args, format);
  printMessage(database, MessageKind::Notice, "", format, args);
  va_end(args);
}

std::string displayName(const InstalledPackage& package) {
  if (!package.bundle.name.empty()) return refText(package.bundle);
  return fullName(package);
}

void showInstalling(const InstalledPackage& package, const PackageFileReader& reader) {
  std::string text = "installing ";
  // A bundle member is shown under its bundle's name, so its own disabled state is not mentioned.
  if (package.disabled && package.bundle.name.empty()) text += " (disabled) ";
  text += displayName(package);
  showProgress(PackageDatabase::instance(), text, reader.partStart() + reader.position(),
               reader.totalLength());
}

void reportWriteFailure(const InstalledPackage& package, std::string_view item, int errorNumber) {
  PackageDatabase& database = PackageDatabase::instance();
  std::string name = displayName(package);
  if (errorNumber == ENOSPC) {
    reportError(database, "installation of %s failed: disk is too small", name.c_str());
  } else if (errorNumber == EIO) {
    reportError(database, "installation of %s failed: disk error", name.c_str());
  } else {
    // The "%s" below needs a terminated string, which a view does not promise.
    std::string itemText(item);
    reportError(database, "installation of %s failed: could not create %s: %s", name.c_str(),
                itemText.c_str(), std::strerror(errorNumber));
  }
}

void reportBrokenPackage(const InstalledPackage& package) {
  // The temporary name lives until the call returns, so its c_str() stays valid while the message
  // is formatted.
  reportError(PackageDatabase::instance(), "installation of %s failed: broken package",
              displayName(package).c_str());
}

}  // namespace qv
