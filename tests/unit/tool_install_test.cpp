// cmake --install of this build: the three programs, the service unit of
// install-server with the prefix's paths where systemd looks for units, and
// its defaults file, which a reinstall keeps; DESTDIR; the unit as systemd
// reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;
using test::TempDir;

std::string text(const std::string& path) {
  auto bytes = test::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

int install(const std::string& prefix, const std::string& destdir, std::string* output) {
  std::string env = destdir.empty() ? "" : "DESTDIR='" + destdir + "' ";
  return runCommand(env + "cmake --install '" + std::string(QV_BINARY_DIR) + "' --prefix '" + prefix + "' 2>&1",
                    output);
}

TEST(ToolInstall, IntoAPrefixAndAgain) {
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  std::string out;
  ASSERT_EQ(install(prefix, "", &out), 0) << out;
  for (const char* program : {"lpk", "install-server", "make-media"})
    EXPECT_TRUE(executable(prefix + "/bin/" + program)) << program << "\n" << out;
  const std::string unit = text(prefix + "/lib/systemd/system/install-server.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/install-server $INSTALL_SERVER_ARGS\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nEnvironmentFile=" + prefix + "/etc/default/install-server\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestrictAddressFamilies=AF_INET AF_PACKET AF_UNIX\n"), std::string::npos)
      << "the replies go out through a packet socket\n"
      << unit;
  EXPECT_EQ(unit.find('@'), std::string::npos) << "every placeholder filled in\n" << unit;
  const std::string defaults = prefix + "/etc/default/install-server";
  EXPECT_NE(text(defaults).find("INSTALL_SERVER_ARGS="), std::string::npos);

  std::string installed;
  EXPECT_EQ(runCommand("'" + prefix + "/bin/lpk' --version", &installed), 0);
  EXPECT_EQ(installed.rfind("lpk ", 0), 0u) << installed;

  // A reinstall keeps the settings a site has written.
  test::writeText(defaults, "INSTALL_SERVER_ARGS=\"--interface eth1 --packages /srv/system.lpk\"\n");
  ASSERT_EQ(install(prefix, "", &out), 0) << out;
  EXPECT_EQ(text(defaults), "INSTALL_SERVER_ARGS=\"--interface eth1 --packages /srv/system.lpk\"\n");
  EXPECT_NE(out.find("Keeping: " + defaults), std::string::npos) << out;
}

TEST(ToolInstall, IntoAStagingDirectory) {
  TempDir dir;
  const std::string stage = dir.file("stage");
  std::string out;
  ASSERT_EQ(install("/usr", stage, &out), 0) << out;
  for (const char* program : {"lpk", "install-server", "make-media"})
    EXPECT_TRUE(executable(stage + "/usr/bin/" + program)) << program << "\n" << out;
  // Under /usr the settings are in /etc, as the file system hierarchy has it.
  const std::string unit = text(stage + "/usr/lib/systemd/system/install-server.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/install-server $INSTALL_SERVER_ARGS\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/default/install-server\n"), std::string::npos) << unit;
  EXPECT_TRUE(test::readFile(stage + "/etc/default/install-server").size() > 0);
}

TEST(ToolInstall, SystemdReadsTheUnitWithoutComplaint) {
  if (runCommand("command -v systemd-analyze >/dev/null") != 0)
    QV_SKIP_FOR_ENVIRONMENT("systemd-analyze is not installed (Debian's systemd package)");
  TempDir dir;
  const std::string prefix = dir.file("prefix");
  std::string out;
  ASSERT_EQ(install(prefix, "", &out), 0) << out;
  // systemd-analyze exits 0 after complaints as well: it must say nothing.
  EXPECT_EQ(runCommand("systemd-analyze verify '" + prefix + "/lib/systemd/system/install-server.service' 2>&1", &out),
            0);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace qv
