// make-media netboot: a kernel and an initramfs from which QEMU or a PXE
// loader boots straight into the installer.
#include <string>

#include "media_commands.h"
#include "media_messages.h"
#include "netboot_image.h"
#include "static_program.h"

namespace qv {

namespace {

// Turns the arguments into NetbootSettings and runs the build. The checks go from cheap to costly:
// first the form of the options, then the two programs, and only then writeNetbootImage, which
// prepares the kernel. Wrong usage leaves through run.usage, a faulty program through run.fail.
int runNetboot(const ToolRun& run, const ParsedArguments& a) {
  media::beginCommand(run, a);
  if (!a.operands().empty()) return media::refuseOperands(run, a);
  media::NetbootSettings image;
  image.kernelDeb = a.value("kernel-deb");
  if (image.kernelDeb.empty()) return run.usage("missing --kernel-deb auto|FILE");
  const std::string& output = a.value("output");
  if (output.empty()) return run.usage("missing -o DIR");
  // Only a given --type is checked. Without one the field stays empty, and writeNetbootImage then
  // writes no /TYPE.
  if (a.has("type")) {
    image.type = a.value("type");
    if (image.type != "net" && image.type != "cdrom")
      return run.usage("--type is net or cdrom, not '" + image.type + "'");
  }
  for (const std::string& addition : a.values("add")) {
    // Splits at the first "=", so the source may contain more of them but the path cannot:
    // "etc/a=b=c" gives the path "etc/a" and the source "b=c". An empty side, as in "=b" or "a=",
    // is refused.
    const size_t eq = addition.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == addition.size())
      return run.usage("--add wants PATH=SRC, not '" + addition + "'");
    image.additions.emplace_back(addition.substr(0, eq), addition.substr(eq + 1));
  }
  // The names are not checked here; planModules looks them up once the kernel's modules are known,
  // and an unknown one fails the build.
  image.preloads = a.values("preload");
  // Set only when the option is given, because the fields already hold the defaults from
  // netboot_image.h.
  if (a.has("installer")) image.installer = a.value("installer");
  if (a.has("preinit")) image.preinit = a.value("preinit");
  if (a.has("cache")) image.cache = a.value("cache");
  image.withoutDrivers = a.has("without-drivers");
  // Both are needed: the image holds one as /sbin/init and the other as /init.
  if (image.installer.empty() || image.preinit.empty())
    return run.usage("this build has no static installer; name --installer and --preinit");
  // What the image starts is checked before a kernel is fetched.
  for (const auto& [what, path] : {std::pair<std::string, std::string>{"installer", image.installer},
                                   {"pre-init", image.preinit}}) {
    // An empty text means no fault. The installer is looked at first, and the first program with a
    // fault ends the command.
    const std::string fault = media::staticProgramFault(what, path);
    if (!fault.empty()) return run.fail(fault);
  }
  // Only maps the result to an exit status and adds no message of its own.
  return media::writeNetbootImage(image, output) ? kExitOk : kExitFailure;
}

}  // namespace

const ToolCommand& netbootCommand() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. The shared options, such as media::kKernelDebOption, are therefore read at that call
  // and not while this file's statics are set up. The option names below must match the strings
  // runNetboot asks for.
  static const ToolCommand command{
      "netboot",
      "a kernel and an initramfs holding the installer as /sbin/init",
      "--kernel-deb auto|FILE [--type net|cdrom]\n"
      "  [--add PATH=SRC]... [--preload MODULE]...\n"
      "  [--installer FILE] [--preinit FILE] [--cache DIR]\n"
      "  [--without-drivers] [--quiet] -o DIR",
      "Writes DIR/vmlinuz, DIR/initrd.img (cpio, gzip) and DIR/kernel-release. The\n"
      "initramfs holds stripped copies of the installer as /sbin/init and the\n"
      "pre-init as /init (both static ELF programs), /TYPE, and the kernel modules at\n"
      "the paths the installer's lists name; the pre-init loads what those need\n"
      "first.\n",
      {media::kKernelDebOption,
       {"type", 0, OptionKind::Value, "net|cdrom",
        "the installation type written to /TYPE (without\n"
        "it, no /TYPE); cdrom brings isofs (and what it\n"
        "needs) for the pre-init to load"},
       {"add", 0, OptionKind::Repeated, "PATH=SRC", "a further file at PATH in the image, copied from SRC"},
       {"preload", 0, OptionKind::Repeated, "MODULE",
        "a module (and what it needs) for the pre-init to\n"
        "load; every image carries nls_ascii for it where\n"
        "the kernel has one"},
       media::kInstallerOption,
       media::kPreinitOption,
       {"cache", 0, OptionKind::Value, "DIR",
        "where fetched and unpacked kernel packages are kept\n"
        "(default: " QV_DEFAULT_KERNEL_CACHE ")"},
       {"without-drivers", 0, OptionKind::Flag, nullptr,
        "leave out the disk-driver and USB list modules,\n"
        "for a network installation image whose drivers\n"
        "come from the server's drivers package (make-media\n"
        "drivers); the modules they need stay, for the\n"
        "pre-init, and so does a listed module a --preload\n"
        "needs"},
       media::kQuietOption,
       {"output", 'o', OptionKind::Value, "DIR", "the directory to write"}},
      nullptr,
      runNetboot};
  return command;
}

}  // namespace qv
