#pragma once
// The status file of --status: every machine's state as one JSON document
// for scripts and monitoring, written under a temporary name and renamed
// into place, so a reader sees the old state or the new, never half of one.
#include <cstdint>
#include <string>
#include <vector>

#include "install_server.h"

namespace qv {

struct ServerIdentity {
  std::vector<std::string> interfaces;
  std::vector<HwAddress> addresses;
  uint64_t startedWall = 0;
};

// The document: the server (version, start, interfaces), the counts, the
// machines. now is monotonic, wall the time of day.
std::string statusDocument(const ServerIdentity& identity, const InstallServer& server, uint64_t now,
                           uint64_t wall);
// False with a reason naming the file.
bool writeStatusFile(const std::string& path, const std::string& document, std::string& error);

}  // namespace qv
