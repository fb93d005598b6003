/*
 * Keeps the message prefix and the quiet flag for the whole process and sends every message
 * through them.
 */
#include "media_messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tool_command_line.h"

namespace qv::media {

namespace {

std::string prefix = "make-media: ";
bool quiet = false;

void toError(const std::string& line) {
  // Pushes out buffered results first, so that they and the errors keep their order on a shared
  // terminal or log.
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
}

}  // namespace

void beginMessages(const ToolRun& run, bool beQuiet) {
  prefix = run.prefix();
  quiet = beQuiet;
}

bool quietOutput() { return quiet; }

const std::string& messagePrefix() { return prefix; }

void reportProblem(const std::string& message) { toError(message); }

// Reads errno on entry, so call it right after the failure, before anything else can change it.
void reportFileProblem(const std::string& path) { reportFileProblem(path, errno); }

void reportFileProblem(const std::string& path, int errorNumber) {
  toError(path + ": " + std::strerror(errorNumber));
}

void reportCaution(const std::string& message) { toError("warning: " + message); }

void reportNote(const std::string& message) {
  if (!quiet) toError(message);
}

void printResult(const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace qv::media
