// Module loading in the sandbox, on module files the test makes under the
// running kernel's module directory. None is a real module: the kernel
// refuses each (or has no module support at all), which loadModule passes
// over silently. Inside the sandbox, which holds no CAP_SYS_MODULE, the
// refusal is EPERM before the kernel looks at the bytes: refused all the same.
#include "process/module_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "sandbox.h"
#include "test_support.h"

namespace qv {
namespace {

TEST(ModuleLoader, MissingSilentUnmappableReportedRefusedSilent) {
  QV_REQUIRE_SANDBOX();
  test::TempDir shared;
  test::SandboxOptions o;
  o.sharedDirectory = shared.path();
  int rc = test::runInSandbox(o, [] {
    std::freopen("/shared/out", "w", stdout);
    utsname names{};
    uname(&names);
    std::string dir = std::string("/lib/modules/") + names.release;
    for (const char* sub : {"/kernel/fs", "/kernel/drivers"}) {
      std::string path = dir + sub;
      for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    }
    test::writeText(dir + "/kernel/fs/empty.ko", "");
    test::writeText(dir + "/kernel/drivers/empty2.ko", "");
    test::writeText(dir + "/kernel/drivers/refused.ko", "not a module at all");
    int results = 0;
    results |= (loadModule("kernel/fs/missing.ko") == -1) << 0;
    results |= (loadModule("kernel/fs/empty.ko") == -1) << 1;
    results |= (loadModule("kernel/drivers/refused.ko") == -1) << 2;
    // Failures do not stop a list.
    const char* const list[] = {"kernel/drivers/empty2.ko", "kernel/missing.ko", "kernel/drivers/refused.ko",
                                "kernel/fs/empty.ko", nullptr};
    loadModuleList(list);
    std::fflush(stdout);
    return results == 7 ? 0 : 10 + results;
  });
  EXPECT_EQ(rc, 0);
  auto out = test::readFile(shared.file("out"));
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "ERROR: could not load module kernel/fs/empty.ko\n"
            "ERROR: could not load module kernel/drivers/empty2.ko\n"
            "ERROR: could not load module kernel/fs/empty.ko\n");
}

}  // namespace
}  // namespace qv
