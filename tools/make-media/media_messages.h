#pragma once
// What make-media tells its user, in the tools' one style: a process runs
// one command, whose name every message carries ("make-media: disk: ..."),
// and --quiet leaves errors and warnings only. The command sets both before
// it does anything; the parts it uses speak through these.
#include <string>

namespace qv {
class ToolRun;
}

namespace qv::media {

// The running command and whether it is to be quiet.
void beginMessages(const ToolRun& run, bool quiet);
bool quietOutput();
// "make-media: COMMAND: " ("make-media: " before a command was begun).
const std::string& messagePrefix();

// "make-media: COMMAND: message" on standard error.
void reportProblem(const std::string& message);
// "make-media: COMMAND: path: what the system said": the error number is
// errno when none is given.
void reportFileProblem(const std::string& path);
void reportFileProblem(const std::string& path, int errorNumber);
// "make-media: COMMAND: warning: message" on standard error.
void reportCaution(const std::string& message);
// A note of progress on standard error ("fetching ..."); none when quiet.
void reportNote(const std::string& message);
// A line of what was made on standard output; none when quiet.
void printResult(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qv::media
