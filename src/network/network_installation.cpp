#include "network/network_installation.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/select.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "disk/disk_preparation.h"
#include "disk/hard_drive_discovery.h"
#include "base/process_state.h"
#include "network/install_server_session.h"
#include "network/net_interface.h"
#include "network/packet.h"
#include "network/protocol_messages.h"
#include "process/install_job.h"
#include "process/module_loader.h"
#include "process/post_install.h"
#include "ui/console.h"

namespace qv {

const char kDefaultMachineLabel[] = "Quorvant";

namespace {

constexpr size_t kBlockSize = 4096;
constexpr uint64_t kStartTimeoutMicros = 1000000;  // "STRT": 5 attempts of 1 s
constexpr int kStartAttempts = 5;
constexpr uint64_t kFarewellIntervalMicros = 1000000;
constexpr char kResetRequestPath[] = "/flash/rw/RESET";
constexpr char kResetRequest[] = ". /lume/lib/reset/reset";  // 23 characters, no newline
constexpr size_t kMinScriptName = 5;
constexpr size_t kMaxScriptName = 31;

// The client is released on every way out of the flow.
struct ClientOwner {
  InstallServerSession client;
  ~ClientOwner() { releaseClient(client); }
};

NetInterface& selectedInterface(InstallServerSession& client) {
  return *client.interfaces.entries[static_cast<size_t>(client.selectedInterface)];
}

// A request whose body is the text, with both buffers cleared first.
void buildTextRequest(SequenceState& state, Packet& request, Packet& answer, const char* text) {
  clearPacket(request);
  clearPacket(answer);
  const size_t length = std::strlen(text);
  std::memcpy(packetBody(request), text, length);
  buildHeader(state, request, length);
}

// "DRVR" with the running kernel's release, broadcast about once a second
// for as long as it takes, until a server offers drivers.
void searchForDrivers(InstallServerSession& client) {
  utsname system{};
  ::uname(&system);
  Packet packet{};
  for (;;) {
    clearPacket(packet);
    const int length = std::snprintf(reinterpret_cast<char*>(packetBody(packet)), kMaxBodyLength,
                                     "DRVR\n%s", system.release);
    broadcastToAll(client, packet, static_cast<size_t>(length) + 1);
    if (awaitTaggedReply(client, packet, "OFDR")) return;
  }
}

// The first line of "label.txt" on a floppy disk, when there is one. The
// mount is tried once: a machine without a floppy drive is the common case.
std::string readFloppyLabel() {
  std::string line;
  if (::mount("/dev/fd0", "/floppy", "vfat", 0, nullptr) != 0) return line;
  if (FILE* file = std::fopen("/floppy/label.txt", "r")) {
    char buffer[kMaxMachineLabel + 1] = {};
    if (std::fgets(buffer, sizeof buffer, file)) line = buffer;
    std::fclose(file);
  }
  ::umount("/floppy");
  return line;
}

// Waits for a server's offer; lines A and B name the build and the cards.
bool searchForServer(InstallServerSession& client, const std::string& label, bool& keep) {
  for (;;) {
    std::puts("\nWaiting for installation server...");
    std::fflush(stdout);
    if (client.interfaces.count > 0)
      return discoverServer(client, discoverLineA(), discoverLineB(client.interfaces.count), label,
                            keep);
    std::puts("\nCouldn't find any installation server on network");
    std::fflush(stdout);
    // The cards went away during the driver search: look for them again a
    // second later rather than printing as fast as the console takes it.
    ::sleep(1);
    releaseInterfaces(client.interfaces);
    client.interfaces = enumerateInterfaces();
  }
}

// One configuration script from the server into path; false after its
// message.
bool receiveScript(FileTransfer& transfer, const char* path) {
  std::puts("Writing configuration...");
  std::fflush(stdout);
  UniqueFd file(
      retryOnEintr([&] { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (!file) {
    std::puts("\nFATAL ERROR: couldn't make a file");
    return false;
  }
  uint8_t block[kBlockSize];
  for (;;) {
    const int n = readFileData(transfer, block, sizeof block);
    if (n < 0) {
      std::puts("\nFATAL ERROR: bad network connection");
      return false;
    }
    if (n == 0) return true;
    if (!writeFully(file.get(), block, static_cast<size_t>(n))) {
      std::printf("\nFATAL ERROR: installation failed: %s\n", std::strerror(errno));
      return false;
    }
  }
}

// Every file of the server's list: scripts under /flash, packages to
// install jobs. scriptWritten tells whether a script arrived.
bool receiveFiles(InstallContext& context, InstallServerSession& client, bool& scriptWritten) {
  scriptWritten = false;
  for (;;) {
    startTransfer(client);
    FileTransfer& transfer = *client.transfer;
    // Only an answer ends the list. A "RETR" that no answer came back for
    // is a server that went away in the middle of the list: completing
    // the installation then would leave out every file after this one and
    // say "Software installed." all the same.
    const uint32_t answersBefore = client.sequence.lastReceivedSeq;
    if (!openNextFile(transfer)) {
      if (client.sequence.lastReceivedSeq != answersBefore) return true;
      std::puts("\nFATAL ERROR: bad network connection");
      return false;
    }
    if (isConfigurationScriptName(transfer.fileName)) {
      const std::string path = transfer.fileSize == 0 ? "/empty" : "/flash/" + transfer.fileName;
      if (!receiveScript(transfer, path.c_str())) return false;
      scriptWritten = true;
    } else if (!installFromSession(context, client, true, true)) {
      return false;
    }
  }
}

// Asks the installed system to start from a clean configuration.
void writeResetRequest() {
  UniqueFd file(retryOnEintr(
      [] { return ::open(kResetRequestPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }));
  if (file) writeFully(file.get(), kResetRequest, sizeof kResetRequest - 1);
}

// "WTRM" once a second, the same packet each time, until the server says
// "TERM" or a key is pressed (the key is left unread).
void sayFarewell(InstallServerSession& client) {
  Packet request{}, answer{};
  buildTextRequest(client.sequence, request, answer, "WTRM");
  NetInterface& card = selectedInterface(client);
  const int socket = card.socketFd;
  for (;;) {
    sendDatagram(card, request.data(), kHeaderSize + 4);
    const uint64_t deadline = currentMicroseconds() + kFarewellIntervalMicros;
    for (;;) {
      const uint64_t now = currentMicroseconds();
      if (now >= deadline) break;
      const uint64_t left = deadline - now;
      timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(0, &ready);
      if (socket >= 0 && socket < FD_SETSIZE) FD_SET(socket, &ready);
      const int result = ::select((socket > 0 ? socket : 0) + 1, &ready, nullptr, nullptr, &wait);
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) break;
      if (FD_ISSET(0, &ready)) return;
      const int n = receiveDatagram(card, answer);
      if (n <= 0) break;
      if (!acceptPacket(client.sequence, answer, n)) continue;
      if (bodyBeginsWith(answer.data(), "TERM")) return;
    }
  }
}

}  // namespace

std::string cleanMachineLabel(std::string_view firstLine) {
  std::string label;
  for (char c : firstLine)
    if (std::isalnum(static_cast<unsigned char>(c)) || std::ispunct(static_cast<unsigned char>(c)))
      label += c;
  if (label.size() > kMaxMachineLabel) label.resize(kMaxMachineLabel);
  return label.empty() ? kDefaultMachineLabel : label;
}

bool isConfigurationScriptName(std::string_view name) {
  return name.size() >= kMinScriptName && name.size() <= kMaxScriptName && name.ends_with(".scr");
}

bool installFromSession(InstallContext& context, InstallServerSession& session, bool keepImage, bool verbose) {
  BlockSource source = [&session](uint8_t* buffer, size_t capacity) {
    // Without a transfer there is nothing the server could send.
    return session.transfer ? readFileData(*session.transfer, buffer, capacity) : -1;
  };
  return installFromSession(context, source, keepImage, verbose);
}

bool runNetworkInstallation(InstallContext& context) {
  showWelcome("remote installation");
  ClientOwner owner;
  InstallServerSession& client = owner.client;
  client.interfaces = enumerateInterfaces();
  if (client.interfaces.count == 0) {
    std::puts("\nFATAL ERROR: no network card found");
    return false;
  }
  std::putchar('\n');
  for (uint32_t i = 0; i < client.interfaces.count; ++i)
    std::printf("mac-address: %s\n",
                formatHwAddress(client.interfaces.entries[i]->hwAddress).c_str());
  std::puts("\nWaiting for drivers...");
  std::fflush(stdout);

  searchForDrivers(client);
  startTransfer(client);
  if (!openNextFile(*client.transfer)) {
    std::puts("\nFATAL ERROR: could not retrieve disk drivers");
    return false;
  }
  std::puts("Retrieving drivers...");
  std::fflush(stdout);
  if (!installFromSession(context, client, false, false)) return false;
  std::puts("Loading drivers");
  std::fflush(stdout);
  loadModuleList(kDiskDriverModules);
  loadModuleList(kUsbModules);
  if (!discoverHardDrive(context)) return false;

  const std::string label = cleanMachineLabel(readFloppyLabel());
  std::printf("disk label: %s\n\n", label.c_str());
  bool keep = false;
  searchForServer(client, label, keep);
  std::printf("Found server at %s\n\n", formatHwAddress(client.sequence.serverHwAddress).c_str());
  std::fflush(stdout);

  if (!prepareDisk(context, keep)) return false;
  std::putchar('\n');
  std::fflush(stdout);
  Packet request{}, answer{};
  buildTextRequest(client.sequence, request, answer, "STRT");
  if (exchange(selectedInterface(client), client.sequence, request, answer, kStartTimeoutMicros,
               kStartAttempts) < 0) {
    std::puts("\nFATAL ERROR: server refused to install");
    return false;
  }

  bool scriptWritten = false;
  if (!receiveFiles(context, client, scriptWritten)) return false;
  if (!scriptWritten && !keep) writeResetRequest();
  runPostInstall();
  installFinished = 1;
  std::puts("\nSoftware installed.\nPress ENTER to reboot");
  std::fflush(stdout);
  sayFarewell(client);
  return true;
}

}  // namespace qv
