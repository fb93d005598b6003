// The whole network installation in the sandbox: the flow on a veth card
// against install-server in a network namespace of its own, a drive of
// loop devices as /dev/sda, packages made by lpk. The disk is checked
// afterwards with debugfs and e2fsck, tools nobody here wrote.
#include "network/network_installation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "disk_sandbox.h"
#include "engine_sandbox.h"
#include "net_namespace.h"
#include "flow_run.h"
#include "package_shelf.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr uint64_t kDriveBytes = 200ull << 20;
// The data partition of a 200 MiB drive starts at sector 65537.
const char kDataPartition[] = "?offset=33554944";
constexpr char kResetText[] = ". /lume/lib/reset/reset";

std::string serverPath() {
  return std::string(QV_BINARY_DIR) + "/tools/install-server/install-server";
}

std::string debugfsCat(const std::string& partition, const std::string& path) {
  std::string out;
  runCommand("debugfs -R 'cat " + path + "' '" + partition + "' 2>/dev/null", &out);
  return out;
}

// The flow, then what it left at "/empty" (outside the target disk).
int runFlowInSandbox(bool keyPressed, int seconds) {
  const int result = runNetworkFlow(keyPressed, seconds);
  struct stat st;
  std::ofstream("/shared/report") << "empty "
                                  << (::stat("/empty", &st) == 0 ? std::to_string(st.st_size)
                                                                 : "none")
                                  << "\n";
  return result;
}

// Every text in order within the output.
void expectInOrder(const std::string& output, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    const size_t found = output.find(t, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << t << "\n"
                                        << output;
    at = found + t.size();
  }
}

struct Installation {
  NetNamespace server, client;
  PackageShelf shelf;
  TempDir served;
  std::string drivers, base, routing;
  bool ready = false;

  Installation() {
    ready = server.valid() && client.valid() &&
            addVethPair(client, "c0", "02:1a:2b:3c:4d:5e", server, "s0", "02:00:00:00:0a:01");
    drivers = shelf.build("quorvant-drivers", "1.0",
                          {{"lib/qv-drivers/loaded", "drivers of this kernel\n"}});
    base = shelf.build("quorvant-base", "1.0", {{"etc/base.conf", "base\n"}});
    routing = shelf.build("demo-routing", "2.0", {{"etc/routing.conf", "routes\n"}},
                          "--depends quorvant-base");
  }
  std::string serve(const std::string& name, const std::string& bytes) {
    writeText(served.file(name), bytes);
    return served.file(name);
  }
};

struct FlowRun {
  SandboxRun sandbox;
  std::string serverLog;
  int serverStatus = -1;
};

FlowRun install(Installation& in, TestDrive& drive, const std::vector<std::string>& serverOptions,
                bool keyPressed = false) {
  std::vector<std::string> argv = {serverPath(), "--interface",    "s0",
                                   "--drivers",  in.drivers,       "--once",
                                   "1",          "--idle-timeout", "20"};
  argv.insert(argv.end(), serverOptions.begin(), serverOptions.end());
  TempDir logs;
  FlowRun run;
  {
    NamespaceProcess server(in.server, argv, logs.file("server.log"));
    SandboxOptions o;
    o.networkNamespace = in.client.name();
    o.devices = drive.nodes("/dev/sda");
    run.sandbox = runWithOutput(o, [keyPressed] { return runFlowInSandbox(keyPressed, 60); });
    run.serverStatus = server.wait(keyPressed ? 1 : 10);
  }
  auto bytes = readFile(logs.file("server.log"));
  run.serverLog.assign(bytes.begin(), bytes.end());
  return run;
}

TEST(NetworkInstallation, WholeInstallationAgainstInstallServer) {
  QV_REQUIRE_SANDBOX();
  Installation in;
  ASSERT_TRUE(in.ready);
  TestDrive drive(kDriveBytes);
  ASSERT_TRUE(drive.valid());
  const std::string script = in.serve("autorun.scr", "abc");
  FlowRun run = install(in, drive, {"--packages", in.base, in.routing, "--script", script});
  ASSERT_EQ(run.sandbox.status, 0) << run.sandbox.out << run.sandbox.err;
  expectInOrder(run.sandbox.out,
                {"Welcome to Quorvant Router Software remote installation",
                 "\n\nmac-address: 02:1A:2B:3C:4D:5E\n\nWaiting for drivers...\n",
                 "Retrieving drivers...\nLoading drivers\n", "Found harddrive as SATA 1\n",
                 "disk label: Quorvant\n\n\nWaiting for installation server...\n",
                 "Found server at 02:00:00:00:0A:01\n\n", "Creating partition...",
                 "installed quorvant-base-1.0", "installed demo-routing-2.0",
                 "Writing configuration...\n", "\nSoftware installed.\nPress ENTER to reboot\n"});
  EXPECT_EQ(run.serverStatus, 0) << run.serverLog;
  EXPECT_NE(run.serverLog.find("finished"), std::string::npos) << run.serverLog;
  EXPECT_NE(run.serverLog.find("Quorvant"), std::string::npos) << "the default label\n"
                                                               << run.serverLog;

  // The table the flow wrote names the ranges the partition devices cover.
  EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
  const std::string data = drive.partition(2)->path();
  EXPECT_EQ(runCommand("e2fsck -fn " + data + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
  EXPECT_EQ(debugfsCat(data, "/etc/routing.conf"), "routes\n");
  EXPECT_NE(debugfsCat(data, "/var/pdb/demo-routing/version"), "");
  EXPECT_EQ(debugfsCat(data, "/autorun.scr"), "abc");
  EXPECT_EQ(debugfsCat(data, "/rw/RESET"), "") << "a script was received: no reset request";
  // The drivers package went into the running installer, not onto the disk.
  EXPECT_EQ(debugfsCat(data, "/lib/qv-drivers/loaded"), "");
  EXPECT_EQ(debugfsCat(data, "/var/pdb/quorvant-drivers/version"), "");
}

TEST(NetworkInstallation, ScriptsTheResetRequestAndTheKeepFlag) {
  QV_REQUIRE_SANDBOX();
  Installation in;
  ASSERT_TRUE(in.ready);
  struct Case {
    const char* what;
    std::vector<std::string> files;  // name, content pairs served as scripts
    bool keep;
    std::string reset;  // "/rw/RESET" on the disk afterwards
    std::string empty;  // what the body found at "/empty"
  } cases[] = {
      {"no script, no keep", {}, false, kResetText, "empty none\n"},
      {"no script, keep", {}, true, "", "empty none\n"},
      {"a script of size 0 goes to /empty", {"site.scr", ""}, false, "", "empty 0\n"},
      // Four characters: not a script but a package to the engine, which
      // cannot read it and installs nothing.
      {"a file named .scr is a package",
       {".scr", "not a package"},
       false,
       kResetText,
       "empty none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDrive drive(kDriveBytes);
    ASSERT_TRUE(drive.valid());
    std::vector<std::string> options = {"--packages", in.base}, scripts;
    for (size_t i = 0; i + 1 < c.files.size(); i += 2) {
      const std::string path = in.serve(c.files[i], c.files[i + 1]);
      if (c.files[i] == ".scr")
        options.push_back(path);
      else
        scripts.insert(scripts.end(), {"--script", path});
    }
    options.insert(options.end(), scripts.begin(), scripts.end());
    if (c.keep) options.push_back("--keep-config");
    FlowRun run = install(in, drive, options);
    ASSERT_EQ(run.sandbox.status, 0) << run.sandbox.out << run.sandbox.err;
    EXPECT_EQ(run.sandbox.report, c.empty);
    EXPECT_EQ(drive.tableOnImage(), drive.partitionDeviceRanges());
    const std::string data = drive.partition(2)->path();
    EXPECT_EQ(debugfsCat(data, "/rw/RESET"), c.reset);
    EXPECT_EQ(debugfsCat(data, "/etc/base.conf"), "base\n");
    EXPECT_EQ(debugfsCat(data, "/.scr"), "");
    const bool script = c.empty == "empty 0\n";
    EXPECT_EQ(run.sandbox.out.find("Writing configuration...") != std::string::npos, script)
        << run.sandbox.out;
    EXPECT_NE(run.sandbox.out.find("Software installed."), std::string::npos) << run.sandbox.out;
  }
}

// Without a server the flow keeps asking for drivers, once a second.
TEST(NetworkInstallation, WithoutAServerDriversAreAskedForOnceASecond) {
  QV_REQUIRE_SANDBOX();
  NetNamespace server, client;
  ASSERT_TRUE(server.valid() && client.valid() &&
              addVethPair(client, "c0", "02:1a:2b:3c:4d:5e", server, "s0", "02:00:00:00:0a:01"));
  TestDrive drive(64 << 20);
  SandboxOptions o;
  o.networkNamespace = client.name();
  o.devices = drive.nodes("/dev/sda");
  SandboxRun run = runWithOutput(o, [] { return runFlowInSandbox(false, 4); });
  EXPECT_EQ(run.status, kFlowStillRunning) << "the flow still waits";
  std::string counters;
  server.run("cat /sys/class/net/s0/statistics/rx_packets", &counters);
  const int received = std::atoi(counters.c_str());
  // Four to five seconds: four or five broadcasts, and the card's own
  // chatter is off (no IPv6 in the test's namespaces).
  EXPECT_GE(received, 4);
  EXPECT_LE(received, 6);
  EXPECT_NE(run.out.find("Waiting for drivers...\n"), std::string::npos);
  EXPECT_EQ(run.out.find("Retrieving drivers"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
