// install-server's status file and JSON log: what a script reads.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "install_server.h"
#include "server_log.h"
#include "server_status.h"
#include "protocol_datagram.h"
#include "test_support.h"

namespace qv {
namespace {

// Plays one machine's installation through an InstallServer without sockets, then writes the
// resulting status document, parses it back and checks its fields. A second test compares JSON log
// lines byte for byte. Clocks are passed in as microseconds, now for idle time and wall for
// printed times, so results do not depend on when the tests run.
const HwAddress kServer = {0x02, 0, 0, 0, 0x0a, 0x01};
const HwAddress kMachine = {0x02, 0, 0, 0, 0, 0x10};
const HwAddress kZero = {};

using test::datagram;

TEST(ServerStatus, EveryMachineAsJson) {
  test::TempDir dir;
  test::writeText(dir.file("system.lpk"), std::string(10000, 's'));
  ServerSettings settings;
  std::string error;
  settings.defaultPlan.packages.emplace_back();
  ASSERT_TRUE(describeServedFile(dir.file("system.lpk"), settings.defaultPlan.packages.back(), error));
  ServerLog log(nullptr, LogFormat::Json, false);
  InstallServer server(settings, {kServer}, log);
  // 1700000000 seconds after 1970 is 22:13:20 UTC on 2023-11-14, the start time expected below.
  const uint64_t wall = 1700000000000000;
  uint64_t now = 1000000;
  auto send = [&](const std::vector<uint8_t>& d) {
    now += 1000;
    server.handleDatagram(0, d.data(), d.size(), now, wall + now);
    server.takeDue(now);
  };
  // The count 36 cuts off the literal's last newline, so the body ends in "0.0" and the added NUL.
  send(datagram(kMachine, kZero, 1, 0, std::string("DSCV\nbuild 0.1\ncards 1\nlab7\ni386\n0.0\n", 36) + '\0'));
  send(datagram(kMachine, kServer, 1, 1, "YACK"));
  send(datagram(kMachine, kServer, 2, 2, "STRT"));
  send(datagram(kMachine, kServer, 3, 3, "RETR"));  // FILE system.lpk
  send(datagram(kMachine, kServer, 4, 4, "RETR"));  // its first block

  const ServerIdentity identity{{"br0"}, {kServer}, wall};
  // Asks for the status 3000000 microseconds after the last datagram, hence the idle_seconds of 3.
  const std::string document = statusDocument(identity, server, now + 3000000, wall + now);
  const std::string path = dir.file("status.json");
  ASSERT_TRUE(writeStatusFile(path, document, error)) << error;
  auto bytes = test::readFile(path);
  nlohmann::json status = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(status["server"]["interfaces"], nlohmann::json::parse(R"([{"name":"br0","address":"02:00:00:00:0A:01"}])"));
  EXPECT_EQ(status["server"]["started"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(status["finished"], 0);
  ASSERT_EQ(status["machines"].size(), 1u) << document;
  const auto& m = status["machines"][0];
  EXPECT_EQ(m["machine"], "02:00:00:00:00:10");
  EXPECT_EQ(m["interface"], "br0");
  EXPECT_EQ(m["phase"], "installing");
  EXPECT_EQ(m["file"], "system.lpk");
  // One full block of 4076 bytes is out of 10000, so the file is under way and files_done stays 0.
  EXPECT_EQ(m["file_bytes"], 4076);
  EXPECT_EQ(m["file_size"], 10000);
  EXPECT_EQ(m["bytes"], 4076);
  EXPECT_EQ(m["files_done"], 0);
  EXPECT_EQ(m["files"], 1);
  EXPECT_EQ(m["idle_seconds"], 3);

  EXPECT_FALSE(writeStatusFile(dir.file("no/such/dir/status.json"), document, error));
  EXPECT_EQ(error, dir.file("no/such/dir/status.json") + ": No such file or directory");
}

TEST(ServerLog, JsonLinesKeepTheirFieldOrderAndSurviveAnyBytes) {
  char* text = nullptr;
  size_t size = 0;
  // text and size are valid only after a flush or close, and the buffer is the caller's to free.
  FILE* out = open_memstream(&text, &size);
  {
    ServerLog log(out, LogFormat::Json, false);
    // The byte 0xff never occurs in UTF-8; the line must carry U+FFFD (ef bf bd) in its place to
    // stay valid JSON.
    log.event(kMachine, "file", {textField("name", "a\"b\xff.lpk"), numberField("size", 12)}, 1700000000000000);
    log.note("1 finished, 0 stopped", 1700000000000000);
  }
  std::fclose(out);
  std::string lines(text, size);
  std::free(text);
  // Compared as text, since parsing would lose the field order.
  EXPECT_EQ(lines,
            "{\"time\":\"2023-11-14T22:13:20.000Z\",\"machine\":\"02:00:00:00:00:10\",\"event\":\"file\","
            "\"name\":\"a\\\"b\xef\xbf\xbd.lpk\",\"size\":12}\n"
            "{\"time\":\"2023-11-14T22:13:20.000Z\",\"event\":\"server\",\"message\":\"1 finished, 0 stopped\"}\n");
}

}  // namespace
}  // namespace qv
