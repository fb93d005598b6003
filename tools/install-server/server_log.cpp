/*
 * Writes events and notes as text or JSON lines and, on a terminal, keeps a progress view below
 * them. event and note build a line for writeLine, which wipes the view before printing; the view
 * returns only with the next redraw, so the caller has to call that regularly. progress merely
 * stores a machine's latest state. drawnLines_ tells how many lines to wipe, and dirty_ whether
 * redraw has work to do.
 */
#include "server_log.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace qv {

LogField textField(std::string key, std::string value) { return {std::move(key), std::move(value), 0, false}; }

LogField numberField(std::string key, uint64_t value) { return {std::move(key), std::string(), value, true}; }

// 3000000 bytes in 1500000 microseconds give 2000000. With no time measured the byte count itself
// is the rate, which avoids dividing by zero.
LogField rateField(uint64_t bytes, uint64_t micros) {
  return numberField("bytes_per_second", micros == 0 ? bytes : bytes * 1000000 / micros);
}

std::string printableText(const std::string& text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() == max) break;
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

std::string isoTime(uint64_t wallMicros) {
  time_t seconds = static_cast<time_t>(wallMicros / 1000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(wallMicros / 1000 % 1000));
  return text;
}

namespace {

// One JSON line in the order the fields were added; text that is not
// UTF-8 is replaced, never refused (a refusal would abort: no exceptions).
std::string jsonLine(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A value of a text line: quoted when it is empty or holds a blank, a quote or "=".
std::string textValue(const std::string& value) {
  if (!value.empty() && value.find_first_of(" \"=") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    // Quotes and backslashes get a backslash, so the closing quote stays recognisable: say "hi"
    // becomes "say \"hi\"".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string humanBytes(uint64_t n) {
  char text[32];
  if (n >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  else if (n >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(n) / 1024);
  else
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(n));
  return text;
}

}  // namespace

ServerLog::ServerLog(FILE* out, LogFormat format, bool live) : out_(out), format_(format), live_(live && out) {}

void ServerLog::writeLine(const std::string& line) {
  if (!out_) return;
  clearView();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  // Without a live view each line is flushed at once, or a file or pipe would get it late; with
  // one, redraw flushes.
  if (!live_) std::fflush(out_);
  dirty_ = live_;
}

void ServerLog::event(const HwAddress& machine, const char* what, const std::vector<LogField>& fields,
                      uint64_t wallMicros) {
  std::string line;
  if (format_ == LogFormat::Json) {
    nlohmann::ordered_json object;
    object["time"] = isoTime(wallMicros);
    object["machine"] = formatHwAddress(machine);
    object["event"] = what;
    for (const auto& f : fields) {
      if (f.isNumber)
        object[f.key] = f.number;
      else
        object[f.key] = f.text;
    }
    line = jsonLine(object);
  } else {
    line = isoTime(wallMicros) + " " + formatHwAddress(machine) + " " + what;
    for (const auto& f : fields) line += " " + f.key + "=" + (f.isNumber ? std::to_string(f.number) : textValue(f.text));
  }
  writeLine(line);
}

void ServerLog::note(const std::string& text, uint64_t wallMicros) {
  if (format_ == LogFormat::Json) {
    nlohmann::ordered_json object;
    object["time"] = isoTime(wallMicros);
    object["event"] = "server";
    object["message"] = text;
    writeLine(jsonLine(object));
  } else {
    writeLine(isoTime(wallMicros) + " server " + text);
  }
}

void ServerLog::progress(const HwAddress& machine, const MachineProgress& state) {
  if (!live_) return;
  machines_[machine] = state;
  dirty_ = true;
}

void ServerLog::clearView() {
  if (!live_ || drawnLines_ == 0) return;
  // Moves up over the drawn lines and erases to the end of the screen, so nothing else may write
  // to out_ since redraw. The return above also matters because terminals take a count of 0 as 1.
  std::fprintf(out_, "\033[%zuA\r\033[J", drawnLines_);
  drawnLines_ = 0;
}

void ServerLog::redraw() {
  if (!live_ || !dirty_) return;
  clearView();
  // The map is sorted by address, so machines keep their order from one drawing to the next.
  for (const auto& [machine, p] : machines_) {
    std::string line = formatHwAddress(machine) + "  " + p.phase;
    if (!p.file.empty()) {
      // 512 of 2048 bytes give 25; an empty file counts as 100, which avoids dividing by zero.
      unsigned percent = p.fileSize ? static_cast<unsigned>(p.fileBytes * 100 / p.fileSize) : 100;
      line += "  " + printableText(p.file, 40) + " " + std::to_string(percent) + "% of " + humanBytes(p.fileSize);
    }
    line += "  total " + humanBytes(p.totalBytes);
    std::fprintf(out_, "%s\n", line.c_str());
    ++drawnLines_;
  }
  std::fflush(out_);
  dirty_ = false;
}

}  // namespace qv
