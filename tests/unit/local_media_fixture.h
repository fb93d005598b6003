#pragma once
// What the tests of make-media iso and make-media staging share: the small
// kernel package of fake_kernel_package.h, signed packages made by lpk, a
// package signed with another key, and isolinux and syslinux-common packages
// of our own in the cache (so no test fetches anything). Header only, like
// the kernel package.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fake_kernel_package.h"
#include "test_support.h"

namespace qv::test {

class LocalMediaFixture : public FakeKernelPackage {
 protected:
  void SetUp() override {
    FakeKernelPackage::SetUp();
    key = testPrivateKey(dir);
    ASSERT_EQ(runCommand("mkdir '" + dir.file("tmp") + "' '" + dir.file("cache") + "' '" +
                         dir.file("packages") + "'"),
              0);
    makeBootLoaderPackage("isolinux", "usr/lib/ISOLINUX/isolinux.bin", 4096);
    makeBootLoaderPackage("syslinux-common", "usr/lib/syslinux/modules/bios/ldlinux.c32", 1500);
  }

  // A package holding one file of that many pseudo-random bytes (seeded by
  // the name, so incompressible and the same every run), signed with key
  // (default: the test key), written to packages/FILE.
  std::string makePackage(const std::string& name, const std::string& file, size_t bytes = 100,
                          const std::string& signingKey = "") {
    const std::string tree = dir.file("tree-" + name);
    const std::string out = dir.file("packages/" + file);
    EXPECT_EQ(runCommand("mkdir -p '" + tree + "/etc' && head -c " + std::to_string(bytes) +
                         " /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:'" + name +
                         "' -pbkdf2 > '" + tree + "/etc/" + name + "'"),
              0);
    std::string output;
    EXPECT_EQ(
        runCommand("'" + lpkPath() + "' build --name " + name +
                       " --version 1.0 --build-time 1700000000 --root '" + tree + "' --key '" +
                       (signingKey.empty() ? key : signingKey) + "' -o '" + out + "' 2>&1",
                   &output),
        0)
        << output;
    return out;
  }

  // A second key pair; returns the private key file, the public key in hex.
  std::string makeOtherKey(std::string& publicHex) {
    const std::string file = dir.file("other.key");
    EXPECT_EQ(runCommand("'" + lpkPath() + "' keygen -o '" + file + "'", &publicHex), 0);
    publicHex = publicHex.substr(0, publicHex.find('\n'));
    return file;
  }

  // make-media with a TMPDIR of the test's own, and the PATH given first.
  int run(const std::string& command, const std::string& arguments, std::string* output = nullptr,
          const std::string& path = "") {
    return runCommand("env TMPDIR='" + dir.file("tmp") + "'" +
                          (path.empty() ? "" : " PATH='" + path + "':\"$PATH\"") + " " +
                          QV_MAKE_MEDIA + " " + command + " " + arguments + " 2>&1",
                      output);
  }

  // The files left in a directory, one a line.
  std::string listing(const std::string& directory) {
    std::string names;
    runCommand("ls -A '" + directory + "'", &names);
    return names;
  }

  // Runs make-media in a process group of its own with a program named
  // tool first on PATH that notes its start and then waits; interrupts the
  // group (as Ctrl-C does) once the tool runs. Returns the shell's status
  // of make-media (128 + the signal when it died of one). The shell starts
  // a background job with SIGINT ignored; env gives the default back.
  int interruptDuring(const std::string& tool, const std::string& command,
                      const std::string& arguments) {
    const std::string bin = dir.file("slow-bin"), mark = dir.file("tool-started");
    EXPECT_EQ(runCommand("mkdir -p '" + bin + "'"), 0);
    writeText(bin + "/" + tool, "#!/bin/sh\ntouch '" + mark + "'\nexec sleep 30\n");
    ::chmod((bin + "/" + tool).c_str(), 0755);
    std::string status;
    runCommand("env TMPDIR='" + dir.file("tmp") + "' PATH='" + bin +
                   "':\"$PATH\" setsid env --default-signal=INT " + QV_MAKE_MEDIA + " " + command +
                   " " + arguments + " >/dev/null 2>&1 & pid=$!; i=0; while [ ! -e '" + mark +
                   "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; kill -INT -$pid; "
                   "wait $pid; echo $?",
               &status);
    return std::atoi(status.c_str());
  }

  std::string key;

 private:
  void makeBootLoaderPackage(const std::string& name, const std::string& path, size_t bytes) {
    const std::string root = dir.file("deb-" + name);
    const std::string file = root + "/" + path;
    ASSERT_EQ(runCommand("mkdir -p '" + root + "/DEBIAN' '" + file.substr(0, file.rfind('/')) +
                         "' && head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' 'b' > '" +
                         file + "'"),
              0);
    writeText(root + "/DEBIAN/control", "Package: " + name +
                                            "\nVersion: 1\nArchitecture: all\n"
                                            "Maintainer: t <t@example.org>\nDescription: test\n");
    ASSERT_EQ(runCommand("dpkg-deb --root-owner-group -b '" + root + "' '" +
                         dir.file("cache/" + name + "_1_all.deb") + "' >/dev/null"),
              0);
  }
};

}  // namespace qv::test
