#pragma once
// install-server's account of what happens: one line per event per machine,
// human-readable or JSON lines, and, when standard output is a terminal, a
// live view of every machine's progress below the log lines.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "network/packet.h"
#include "server_settings.h"

namespace qv {

struct LogField {
  std::string key;
  std::string text;
  uint64_t number = 0;
  bool isNumber = false;  // number, not text (in JSON without quotes)
};

LogField textField(std::string key, std::string value);
LogField numberField(std::string key, uint64_t value);
LogField rateField(uint64_t bytes, uint64_t micros);  // bytes per second

// A machine as the live view shows it.
struct MachineProgress {
  std::string phase;  // "drivers", "offered", "installing", "finished", "stopped"
  std::string file;
  uint64_t fileBytes = 0;
  uint64_t fileSize = 0;
  uint64_t totalBytes = 0;
};

class ServerLog {
 public:
  // out: where lines go (nullptr: nowhere); live: draw the progress view.
  ServerLog(FILE* out, LogFormat format, bool live);
  void event(const HwAddress& machine, const char* what, const std::vector<LogField>& fields,
             uint64_t wallMicros);
  // A message about the server itself (start, interfaces, exit).
  void note(const std::string& text, uint64_t wallMicros);
  void progress(const HwAddress& machine, const MachineProgress& state);
  // Redraws the live view when something changed since the last call.
  void redraw();

 private:
  void clearView();
  void writeLine(const std::string& line);

  FILE* out_;
  LogFormat format_;
  bool live_;
  bool dirty_ = false;
  size_t drawnLines_ = 0;
  std::map<HwAddress, MachineProgress> machines_;
};

// A text made safe for one log line: printable ASCII only, at most max characters.
std::string printableText(const std::string& text, size_t max = 80);
// "2024-05-01T12:00:00.123Z".
std::string isoTime(uint64_t wallMicros);

}  // namespace qv
