#!/usr/bin/env python3
"""VM scenarios: each builds its installation image with make-media, boots
it in QEMU through the rig (vmrig.py) and talks to its console.

    scenarios.py NAME --build-dir BUILD [--keep]

CTest runs every scenario as its own test (label vm). To add one, write a
function taking a Context and decorate it with @scenario; register its name
in tests/vm/CMakeLists.txt.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vmrig import Machine, RigFailure  # noqa: E402

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


class Context:
    def __init__(self, build_dir, work):
        self.build_dir = build_dir
        self.work = work
        self.make_media = os.path.join(build_dir, "tools/make-media/make-media")
        self.probe_installer = os.path.join(build_dir, "tests/vm/probe_installer")
        self.child_probe = os.path.join(build_dir, "tests/vm/child_probe")

    def image(self, name, type_=None, installer=None, add=(), preload=()):
        """make-media netboot into work/NAME; returns (kernel, initrd)."""
        out = os.path.join(self.work, name)
        cmd = [self.make_media, "netboot", "--kernel-deb", os.environ.get("QV_KERNEL_DEB", "auto"), "-o", out]
        if type_:
            cmd += ["--type", type_]
        if installer:
            cmd += ["--installer", installer]
        for path, source in add:
            cmd += ["--add", "%s=%s" % (path, source)]
        for module in preload:
            cmd += ["--preload", module]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
        return os.path.join(out, "vmlinuz"), os.path.join(out, "initrd.img")

    def ext2_disk(self, name, files, size="16M"):
        """A whole-disk ext2 image (mke2fs -d) holding files: {path: source}."""
        root = os.path.join(self.work, name + ".root")
        for path, source in files.items():
            target = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        disk = os.path.join(self.work, name + ".img")
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-d", root, disk, size], check=True,
                       stdout=subprocess.DEVNULL)
        return disk


def expect_reboot_after_enter(vm):
    vm.console.expect("Press ENTER to reboot\r\n")
    vm.console.send("\r")
    vm.console.expect("Rebooting...")
    assert vm.wait_exit(60) == 0


@scenario
def boot_without_type(ctx):
    """No /TYPE: the internal error, ENTER, the restart ends QEMU."""
    kernel, initrd = ctx.image("no-type")
    with Machine(kernel, initrd, workdir=ctx.work) as vm:
        vm.console.expect("FATAL ERROR: internal error\r\n", timeout=120)
        expect_reboot_after_enter(vm)


@scenario
def network_without_card(ctx):
    """/TYPE net and no network card: the welcome screen, then the network
    flow's fatal error, ENTER, restart."""
    kernel, initrd = ctx.image("net", type_="net")
    with Machine(kernel, initrd, workdir=ctx.work) as vm:
        vm.console.expect("\033[?25l\033[2J\033[HWelcome to Quorvant Router Software remote installation ", timeout=120)
        vm.console.expect("\r\nPress Ctrl-Alt-Delete to abort\r\n")
        # The empty line first, then the error.
        vm.console.expect("\r\nFATAL ERROR: no network card found\r\n")
        expect_reboot_after_enter(vm)


@scenario
def staging_argument(ctx):
    """"-hdd-install" on the kernel command line reaches the installer through
    the pre-init and selects the staging flow, whatever /TYPE says."""
    kernel, initrd = ctx.image("staging", type_="net")
    with Machine(kernel, initrd, append="-hdd-install", workdir=ctx.work) as vm:
        vm.console.expect("Welcome to Quorvant Router Software hard disk installation ", timeout=120)
        vm.console.expect("\r\nFATAL ERROR: ")
        expect_reboot_after_enter(vm)


@scenario
def cdrom_finds_sata_disk(ctx):
    """/TYPE cdrom with a SATA disk: the drivers of the lists load, the disk
    appears and discovery reports it as the first SATA row."""
    kernel, initrd = ctx.image("cdrom", type_="cdrom")
    disk = os.path.join(ctx.work, "target.img")
    with open(disk, "wb") as f:
        f.truncate(64 << 20)
    with Machine(kernel, initrd, disks=[(disk, "sata")], workdir=ctx.work) as vm:
        vm.console.expect("Loading drivers\r\n", timeout=120)
        vm.console.expect("Looking for harddrives...")
        vm.console.expect("Found harddrive as SATA 1\r\n", timeout=60)
        # After the drive is found the CD-ROM flow runs, and ENTER is asked for.
        expect_reboot_after_enter(vm)


def probe_machine(ctx, hide_vt):
    """The probing installer on a machine with a SATA disk holding a small
    installed system: worker split, module lists, the disk, runProgram."""
    kernel, initrd = ctx.image("probe", type_="cdrom", installer=ctx.probe_installer)
    disk = ctx.ext2_disk("installed", {"/bin/probe": ctx.child_probe})
    with Machine(kernel, initrd, append="qv_hide_vt=1" if hide_vt else "", disks=[(disk, "sata")],
                 workdir=ctx.work) as vm:
        vm.console.expect("Loading drivers\r\n", timeout=120)
        vm.console.expect("probe worker is not PID 1, parent 1\r\n")
        vm.console.expect("probe /dev/sda present\r\n", timeout=30)
        vm.console.expect("probe modules ahci ata_generic ata_piix cdrom e1000 ext4 libahci libata scsi_mod sd_mod "
                          "sr_mod uhci_hcd usb_common usb_storage usbcore usbhid\r\n")
        if hide_vt:
            vm.console.expect("probe exit 0, output device /dev/null\r\n", timeout=30)
            # The program's own output went nowhere; its log tells where its
            # descriptors led: /dev/null (1:3) for all three.
            vm.console.expect("probe log: probe argv /bin/probe|from-runProgram\r\n"
                              "probe log: probe fd0 char 1:3\r\nprobe log: probe fd1 char 1:3\r\n"
                              "probe log: probe fd2 char 1:3\r\n")
        else:
            vm.console.expect("probe exit 0, output device /dev/tty9\r\n", timeout=30)
            # On the ninth virtual terminal: output and errors on tty9 (4:9).
            vm.console.expect("probe tty9: probe argv /bin/probe|from-runProgram probe fd0 char 1:3 "
                              "probe fd1 char 4:9 probe fd2 char 4:9 probe fd3 closed probe cwd /")
        # Only the probe's report of it: the program's own output never
        # reached the serial console.
        direct = [line for line in vm.console.transcript.split("\r\n")
                  if "probe argv" in line and not line.startswith(("probe tty9: ", "probe log: "))]
        assert not direct, "the program's output reached the serial console: %r" % direct
        expect_reboot_after_enter(vm)


@scenario
def probe_with_virtual_terminal(ctx):
    probe_machine(ctx, hide_vt=False)


@scenario
def probe_serial_only(ctx):
    probe_machine(ctx, hide_vt=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=sorted(SCENARIOS))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vm-%s." % args.name, dir=os.path.join(args.build_dir, "tests/vm"))
    try:
        SCENARIOS[args.name](Context(os.path.abspath(args.build_dir), work))
    except (RigFailure, AssertionError, subprocess.CalledProcessError, FileNotFoundError) as failure:
        print("FAILED %s: %s\n(work directory kept: %s)" % (args.name, failure, work))
        return 1
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("passed %s" % args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
