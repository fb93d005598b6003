// A room of fifty machines installing from one install-server at once, each
// in a namespace of its own with its card on one bridge: every machine holds
// the network flow's whole conversation (bench/bench_fleet, the benchmark's
// own program) and ends with every file as served, while each machine's
// requests are flooded to all the others.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "net_namespace.h"
#include "pkgfile/sha1.h"
#include "sandbox.h"
#include "test_support.h"

namespace qv::test {
namespace {

constexpr int kMachines = 50;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(InstallFleet, FiftyMachinesOnOneBridgeAllEndWithTheServedFiles) {
  QV_REQUIRE_SANDBOX();
  NetNamespace sw, server;
  ASSERT_TRUE(sw.valid() && server.valid() && addBridge(sw));
  ASSERT_TRUE(addVethPair(server, "s0", "02:00:00:00:0a:01", sw, "ps", "02:00:00:00:0b:00", true));
  ASSERT_TRUE(attachToBridge(sw, "ps"));
  std::vector<std::unique_ptr<NetNamespace>> machines;
  for (int i = 0; i < kMachines; ++i) {
    machines.push_back(std::make_unique<NetNamespace>());
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:01:00:%02x", i);
    ASSERT_TRUE(machines.back()->valid());
    ASSERT_TRUE(addVethPair(*machines.back(), "c0", mac, sw, "p" + std::to_string(i), "02:00:00:00:0c:00"));
    ASSERT_TRUE(attachToBridge(sw, "p" + std::to_string(i)));
  }

  // Drivers, two packages (one of an odd length, one empty) and a script.
  TempDir served;
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"drivers.lpk", randomBytes(9000, 1)},
      {"system.lpk", randomBytes(150000, 2)},
      {"extra.lpk", randomBytes(40001, 3)},
      {"empty.lpk", {}},
      {"site.scr", {'/', 's', 'y', 's', 't', 'e', 'm', '\n'}}};
  Sha1 sha;
  for (const auto& [name, bytes] : files) {
    writeFile(served.file(name), bytes);
    sha.update(bytes.data(), bytes.size());
  }
  std::string expect;
  for (uint8_t b : sha.finish()) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    expect += hex;
  }

  TempDir shared;
  std::vector<std::string> argv = {std::string(QV_BINARY_DIR) + "/bench/bench_fleet", "--expect", expect,
                                   "--timeout", "120", server.name(), shared.file("server.log")};
  for (const auto& m : machines) argv.push_back(m->name());
  for (std::string a : {std::string("--"), std::string(QV_BINARY_DIR) + "/tools/install-server/install-server",
                        std::string("--interface"), std::string("s0"), std::string("--drivers"),
                        served.file("drivers.lpk"), std::string("--packages"), served.file("system.lpk"),
                        served.file("extra.lpk"), served.file("empty.lpk"), std::string("--script"),
                        served.file("site.scr"), std::string("--once"), std::to_string(kMachines),
                        std::string("--idle-timeout"), std::string("30"), std::string("--log-format"),
                        std::string("json")})
    argv.push_back(a);
  // Started in the switch's namespace: it sends nothing there itself, and
  // refuses to put a machine or the server into the one it runs in.
  NamespaceProcess fleet(sw, argv, shared.file("fleet.log"));
  ASSERT_TRUE(fleet.started());
  EXPECT_EQ(fleet.wait(240), 0);
  std::string report = text(readFile(shared.file("fleet.log")));
  std::string room = "summary machines=" + std::to_string(kMachines) + " finished=" + std::to_string(kMachines) +
                     " identical=" + std::to_string(kMachines) + " bytes=" +
                     std::to_string(kMachines * (9000 + 150000 + 40001 + 8)) + " ";
  EXPECT_NE(report.find(room), std::string::npos) << report;
  EXPECT_NE(report.find(" server_status=0 "), std::string::npos) << report;
  std::string log = text(readFile(shared.file("server.log")));
  EXPECT_NE(log.find("\"message\":\"" + std::to_string(kMachines) + " finished, 0 stopped\""), std::string::npos)
      << log;
}

}  // namespace
}  // namespace qv::test
