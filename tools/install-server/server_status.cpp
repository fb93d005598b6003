/*
 * Turns the server's running state into one JSON text and puts that text on disk. The document is
 * built in memory from the server's identity and its machine states, then written to a temporary
 * file beside the target and renamed over it. Nothing is kept between calls, so each document
 * stands on its own.
 */
#include "server_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/unique_fd.h"
#include "server_log.h"
#include "tool_version.h"

namespace qv {

std::string statusDocument(const ServerIdentity& identity, const InstallServer& server, uint64_t now,
                           uint64_t wall) {
  using Json = nlohmann::ordered_json;
  Json interfaces = Json::array();
  // Names and addresses are paired by index; a name with no address at its index gets an empty
  // string instead of a read past the end.
  for (size_t i = 0; i < identity.interfaces.size(); ++i)
    interfaces.push_back(Json{{"name", identity.interfaces[i]},
                              {"address", i < identity.addresses.size() ? formatHwAddress(identity.addresses[i]) : ""}});
  Json machines = Json::array();
  for (const MachineState& m : server.machineStates(now)) {
    Json machine;
    machine["machine"] = formatHwAddress(m.address);
    machine["interface"] = m.interface < identity.interfaces.size() ? identity.interfaces[m.interface] : "";
    machine["phase"] = m.phase;
    machine["started"] = isoTime(m.startedWall);
    // Whole seconds, rounded down: 1999999 microseconds give 1.
    machine["idle_seconds"] = m.idleMicros / 1000000;
    machine["files_done"] = m.filesDone;
    machine["files"] = m.filesTotal;
    machine["bytes"] = m.bytesSent;
    if (!m.file.empty()) {
      machine["file"] = m.file;
      machine["file_bytes"] = m.fileBytes;
      machine["file_size"] = m.fileSize;
    }
    machines.push_back(std::move(machine));
  }
  Json document;
  document["server"] = Json{{"version", toolsVersion()},
                            {"started", isoTime(identity.startedWall)},
                            {"interfaces", std::move(interfaces)}};
  document["time"] = isoTime(wall);
  document["finished"] = server.finishedCount();
  document["stopped"] = server.stoppedCount();
  document["machines"] = std::move(machines);
  // Invalid UTF-8, which a file name can hold, becomes the replacement character; the default
  // handler would throw.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool writeStatusFile(const std::string& path, const std::string& document, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp writes the chosen name into the string and creates the file with mode 0600, so fchmod
  // has to open it to other readers before the rename.
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd.get(), 0644) == 0 && writeFully(fd.get(), document.data(), document.size());
  int savedErrno = errno;
  // release() gives up the descriptor before close, so the destructor does not close it a second
  // time.
  if (!ok || ::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // unlink below may change errno, so the reason is kept first: from fchmod or the write if ok
    // is false, else from close or rename.
    if (ok) savedErrno = errno;
    ::unlink(temporary.c_str());
    error = path + ": " + std::strerror(savedErrno);
    return false;
  }
  return true;
}

}  // namespace qv
