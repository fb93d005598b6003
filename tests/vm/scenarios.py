#!/usr/bin/env python3
"""VM scenarios: each builds its installation image with make-media, boots
it in QEMU through the rig (vmrig.py) and talks to its console.

    scenarios.py NAME --build-dir BUILD [--keep]

CTest runs every scenario as its own test (label vm). To add one, write a
function taking a Context and decorate it with @scenario; register its name
in tests/vm/CMakeLists.txt.
"""

import argparse
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quorvant_install import (RESET_REQUEST, SOURCE_DIR, DataPartition, PackageBuilder, Shared, blank_disk, content,  # noqa: E402
                        expect_reboot_after_enter, initrd_names, phase_times)
from link_faults import LINK_SCENARIOS  # noqa: E402
from local_flows import LOCAL_SCENARIOS  # noqa: E402
from vmnet import SERVER_ADDRESS, Lan, LanFailure  # noqa: E402
from vmrig import Machine, RigFailure, floppy_image  # noqa: E402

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
        self.slow_post_install = os.path.join(build_dir, "tests/vm/slow_post_install")
        self.lpk = os.path.join(build_dir, "tools/lpk/lpk")
        self.shared = Shared(build_dir)
        # Phase times and other figures a scenario reports after "passed".
        self.report = []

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

    def _kernel_inputs(self):
        kernel_deb = os.environ.get("QV_KERNEL_DEB", "auto")
        inputs = [self.make_media] + sorted(glob.glob(os.path.join(self.build_dir, "kernel-cache/linux-image-*.deb")))
        return kernel_deb, inputs + ([kernel_deb] if kernel_deb != "auto" else [])

    def net_image(self, floppy=False):
        """The network installation image without the disk and USB drivers
        (they come in the server's drivers package), built once for the
        build tree (BUILD/tests/vm/shared); with floppy, one that can read
        the label's floppy disk (see below)."""
        name = "net-floppy" if floppy else "net"
        kernel_deb, inputs = self._kernel_inputs()
        inputs += [os.path.join(self.build_dir, "src/installer"),
                   os.path.join(self.build_dir, "tools/make-media/qv-preinit")]
        options = ["--kernel-deb", kernel_deb, "--type", "net", "--without-drivers"]
        if floppy:
            # The network flow mounts /dev/fd0 as vfat on /floppy, but no
            # module list names the floppy driver, the flow loads no FAT
            # modules (the FAT list is loaded nowhere), this kernel's vfat
            # needs nls_ascii (its default character set) besides nls_cp437:
            # the pre-init loads the four.
            for module in ("floppy", "vfat", "nls_cp437", "nls_ascii"):
                options += ["--preload", module]

        def build(out):
            subprocess.run([self.make_media, "netboot"] + options + ["-o", out], check=True,
                           stdout=subprocess.DEVNULL)

        out = self.shared.get(name, inputs, options, build)
        return os.path.join(out, "vmlinuz"), os.path.join(out, "initrd.img")

    def drivers(self):
        """The drivers package of the image's kernel (make-media drivers) and
        the kernel release it is for (as make-media netboot names it)."""
        kernel_deb, inputs = self._kernel_inputs()
        with open(os.path.join(os.path.dirname(self.net_image()[0]), "kernel-release")) as f:
            release = f.read().strip()

        def build(out):
            key = os.path.join(out, "key")
            shutil.copyfile(os.path.join(SOURCE_DIR, "tests/keys/test-private.key"), key)
            os.chmod(key, 0o600)
            subprocess.run([self.make_media, "drivers", "--kernel-deb", kernel_deb, "--key", key,
                            "-o", os.path.join(out, "quorvant-drivers-1.0.lpk")], check=True, stdout=subprocess.DEVNULL)
            os.unlink(key)

        out = self.shared.get("drivers", inputs, [kernel_deb], build)
        return release, os.path.join(out, "quorvant-drivers-1.0.lpk")

    def packages(self):
        """The package set of the network scenarios (Package objects by
        key), built once for the build tree."""
        packages = package_set(self)
        here = os.path.dirname(os.path.abspath(__file__))
        inputs = [self.lpk, self.child_probe, self.slow_post_install, os.path.join(here, "scenarios.py"),
                  os.path.join(here, "quorvant_install.py")]

        def build(out):
            builder = PackageBuilder(self.lpk, out)
            for package in packages.values():
                builder.build(package.name, package.version, package.files, package.options, package.file_name)
            os.unlink(builder.key)

        out = self.shared.get("packages", inputs, sorted(packages), build)
        for package in packages.values():
            package.path = os.path.join(out, package.file_name)
        return packages


    def demo_packages(self):
        """The demo system's package files (make-media demo-packages: system,
        quorvant-base, demo-routing), built once for the build tree."""
        kernel_deb, inputs = self._kernel_inputs()
        files = os.path.join(SOURCE_DIR, "tools/make-media/demo-system")
        inputs += sorted(glob.glob(files + "/*")) + [
            os.path.join(self.build_dir, "tools/make-media/boot-sector-redirect.so")]

        def build(out):
            key = os.path.join(out, "key")
            shutil.copyfile(os.path.join(SOURCE_DIR, "tests/keys/test-private.key"), key)
            os.chmod(key, 0o600)
            subprocess.run([self.make_media, "demo-packages", "--kernel-deb", kernel_deb, "--key", key, "-o", out],
                           check=True, stdout=subprocess.DEVNULL)
            os.unlink(key)

        out = self.shared.get("demo-packages", inputs, [kernel_deb], build)
        return [os.path.join(out, name) for name in DEMO_PACKAGE_FILES]


# The demo system's packages in the order they are served and installed.
DEMO_PACKAGE_FILES = ["system-1.0.lpk", "quorvant-base-1.0.lpk", "demo-routing-1.2.lpk"]
DEMO_INSTALLED = ["system-1.0", "quorvant-base-1.0", "demo-routing-1.2"]


class Package:
    """A package of the scenarios: what lpk builds and what the disk must
    hold afterwards. files: {path: bytes or (bytes, mode)}."""

    def __init__(self, name, version, files, options=(), directory=""):
        self.name, self.version, self.files, self.options = name, version, files, list(options)
        self.file_name = os.path.join(directory, "%s-%s.lpk" % (name, version))
        self.path = None

    @property
    def label(self):
        return "%s-%s" % (self.name, self.version)


def package_set(ctx):
    with open(ctx.child_probe, "rb") as f:
        probe = f.read()
    with open(ctx.slow_post_install, "rb") as f:
        slow = f.read()
    base_files = {"etc/base.conf": b"base\n", "etc/base/secret": (b"only root\n", 0o600),
                  "lib/base/blob": content(1, 300000)}
    return {
        # The boot-loader tool is the probe: the post-installation step runs
        # it, and its log on the disk tells how.
        "base": Package("quorvant-base", "1.0", dict(base_files, **{"bin/brev": (probe, 0o755)})),
        "slow-base": Package("quorvant-base", "1.0", dict(base_files, **{"bin/brev": (slow, 0o755)}),
                             directory="slow"),
        "routing": Package("demo-routing", "2.0", {"etc/routing.conf": b"routes\n",
                                                   "lib/routing/table": content(2, 40000)},
                           ["--depends", "quorvant-base"]),
        "firewall": Package("demo-firewall", "1.5", {"etc/firewall.conf": b"rules\n"},
                            ["--depends", "quorvant-base"]),
    }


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


# --- Network installations: machines on a LAN of the rig (vmnet.Lan) with
# install-server on its bridge.

MAC_A = "02:1A:2B:3C:4D:5E"
MAC_B = "02:1A:2B:3C:4D:6F"
# A whole installation under TCG takes 15 to 30 seconds.
INSTALL_TIMEOUT = 240


def server_options(ctx, *more):
    """install-server's options: the drivers package for the image's kernel
    release, then more."""
    release, drivers = ctx.drivers()
    return ["--drivers", "%s=%s" % (release, drivers), "--idle-timeout", "60"] + list(more)


def expect_installation(vm, mac, installed, label="Quorvant", script=False, keep=False, farewell=True):
    """The console of a network installation, in order, up to the farewell
    (up to the last file without farewell). installed: the engine's lines,
    e.g. "quorvant-base-1.0" or "(disabled) demo-routing-2.0"."""
    c = vm.console
    c.expect("Welcome to Quorvant Router Software remote installation ", timeout=120)
    c.expect("\r\nmac-address: %s\r\n" % mac)
    c.expect("\r\nWaiting for drivers...\r\n", timeout=60)
    c.expect("Retrieving drivers...\r\n", timeout=60)
    c.expect("Loading drivers\r\n", timeout=60)
    c.expect("Found harddrive as SATA 1\r\n", timeout=60)
    c.expect("disk label: %s\r\n" % label, timeout=60)
    c.expect("Found server at %s\r\n" % SERVER_ADDRESS, timeout=60)
    if keep:
        c.expect("Reading old configuration...", timeout=60)
    c.expect("Creating partition...", timeout=60)
    if keep:
        c.expect("Writing back old configuration...", timeout=60)
    for line in installed:
        c.expect("installed %s\r\n" % line, timeout=INSTALL_TIMEOUT)
    if script:
        c.expect("Writing configuration...\r\n", timeout=60)
    if farewell:
        c.expect("\r\nSoftware installed.\r\nPress ENTER to reboot\r\n", timeout=60)


def expect_restart(vm):
    vm.console.expect("\r\nRebooting...", timeout=30)
    status = vm.wait_exit(30)
    assert status == 0, "QEMU ended with status %d" % status


def check_installed(disk, packages, absent=(), disabled=()):
    """The data partition passes e2fsck and holds exactly the packages'
    files, byte for byte and with their modes, and their database entries.
    A disabled package's files are under /x/NAME."""
    part = DataPartition(disk)
    part.check()
    assert part.names("/var/pdb") == sorted(p.name for p in packages), part.names("/var/pdb")
    for p in packages:
        prefix = "x/%s/" % p.name if p in disabled else ""
        for path, data in p.files.items():
            data, mode = data if isinstance(data, tuple) else (data, 0o644)
            path = prefix + path
            got = part.read("/" + path)
            assert got == data, "%s of %s: %s" % (path, p.label, "missing" if got is None else
                                                  "%d bytes differ from the package's %d" % (len(got), len(data)))
            got_mode = part.status("/" + path)["mode"] & 0o7777
            assert got_mode == mode, "%s: mode %o, not %o" % (path, got_mode, mode)
        entry = "/var/pdb/%s/" % p.name
        listed = "".join("flash/%s%s\n" % (prefix, path) for path in sorted(p.files)).encode()
        assert part.read(entry + "files") == listed, "%sfiles: %r" % (entry, part.read(entry + "files"))
        assert part.read(entry + "version").endswith(b" 1000\n"), part.read(entry + "version")
    for p in absent:
        for path in p.files:
            assert not part.exists("/" + path), "%s of %s is on the disk" % (path, p.label)
    return part


def check_post_installation(part):
    """The post-installation step ran the installed system's boot-loader
    tool (the probe) inside it, and left the licence marker."""
    log = part.read("/probe.log") or b""
    assert log.startswith(b"probe argv /bin/brev|brev\n"), log
    assert part.read("/SHOW_LICENSE") == b""


def finished(server, mac):
    return [e for e in server.events("finished") if e["machine"] == mac]


@scenario
def network_installation(ctx):
    """A whole installation against install-server: every step on the
    console, the restart after "TERM", the files and database on the disk,
    the script as /autorun.scr, the server's "finished"; phase times."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base, routing = packages["base"], packages["routing"]
    script = os.path.join(ctx.work, "autorun.scr")
    with open(script, "wb") as f:
        f.write(b"/system identity set name=lab\n")
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--packages", base.path, routing.path,
                                                                "--script", script, "--once", "1"),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work) as vm:
            watch = lan.watch(vm.tap)
            expect_installation(vm, MAC_A, [base.label, routing.label], script=True)
            expect_restart(vm)
            ended = time.monotonic()
        assert server.wait(15) == 0, server.log_text()
        terms = watch.datagrams("out", "TERM")
        assert terms, "no TERM went to the machine"
        phases = phase_times(vm, "Software installed.", ended, watch)
    assert len(finished(server, MAC_A)) == 1, server.log_text()
    part = check_installed(disk, [base, routing])
    check_post_installation(part)
    assert part.read("/autorun.scr") == b"/system identity set name=lab\n"
    assert not part.exists("/rw/RESET"), "a script came: no reset request"
    # The image has no disk driver: the disk appeared through the drivers
    # package, which went into the running installer, not onto the disk.
    assert "lib/modules/%s/kernel/drivers/ata/ahci.ko" % ctx.drivers()[0] not in initrd_names(initrd)
    assert not part.exists("/lib/modules")
    missing = [name for name, seconds in phases if seconds is None]
    assert not missing, "no time for %s" % missing
    ctx.report += ["phase %-28s %6.1f s" % (name, seconds) for name, seconds in phases]


@scenario
def network_keep_config(ctx):
    """Three installations onto one disk: a new one (reset request); with
    the store written and a package disabled through the disk image, one
    with --keep-config (store back file for file, package disabled again,
    no reset request); then one without (store gone, reset request)."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base, routing = packages["base"], packages["routing"]
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))

    def install(n, installed, *options, keep=False):
        with Lan() as lan:
            server = lan.start_server(ctx.build_dir, server_options(ctx, "--packages", base.path,
                                                                    routing.path, "--once", "1", *options),
                                      os.path.join(ctx.work, "server%d.log" % n))
            with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work,
                         name="install%d" % n) as vm:
                expect_installation(vm, MAC_A, installed, keep=keep)
                expect_restart(vm)
            assert server.wait(15) == 0, server.log_text()
        return vm

    install(1, [base.label, routing.label])
    part = check_installed(disk, [base, routing])
    assert part.read("/rw/RESET") == RESET_REQUEST
    assert not part.exists("/lume/store")

    store = write_store(ctx, part)
    # Switched off by the user, as the installed system records it.
    part.script(["write %s /var/pdb/demo-routing/disabled" % host_file(ctx, "disabled", b"user\n")])

    vm = install(2, [base.label, "(disabled) " + routing.label], "--keep-config", keep=True)
    part = check_installed(disk, [base, routing], disabled=[routing], absent=[routing])
    check_store(part, store)
    assert part.read("/var/pdb/demo-routing/disabled") == b"user\n"
    assert not part.exists("/var/pdb/demo-routing/enabled")
    assert not part.exists("/var/pdb/quorvant-base/disabled")
    assert not part.exists("/rw/RESET"), "the old configuration was kept: no reset request"
    assert "ERROR" not in vm.console.transcript, vm.console.last_screen()

    install(3, [base.label, routing.label])
    part = check_installed(disk, [base, routing])
    assert not part.exists("/lume/store"), part.names("/lume")
    assert not part.exists("/var/pdb/demo-routing/disabled")
    assert part.read("/rw/RESET") == RESET_REQUEST


def host_file(ctx, name, data):
    path = os.path.join(ctx.work, "store-source." + name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# The configuration store the keep scenario writes: path, type, mode, owner,
# group, modification time, content.
STORE = [
    ("/lume/store", "d", 0o755, 0, 0, None, None),
    ("/lume/store/net", "d", 0o750, 0, 0, None, None),
    ("/lume/store/net/site.conf", "f", 0o640, 1000, 100, 1500000000, b"address 192.0.2.7/24\n"),
    ("/lume/store/net/empty", "f", 0o600, 0, 0, 1400000000, b""),
    ("/lume/store/users", "d", 0o700, 1000, 1000, None, None),
    ("/lume/store/users/keys.db", "f", 0o4755, 1000, 1000, 1600000000, None),  # content(3, 20000)
    ("/lume/store/version", "f", 0o644, 0, 0, 1234567890, b"store 3\n"),
]


def write_store(ctx, part):
    """Writes STORE into the data partition with debugfs -w; returns the
    entries with their contents."""
    entries = []
    commands = []
    for path, kind, mode, uid, gid, mtime, data in STORE:
        if kind == "d":
            commands.append("mkdir %s" % path)
            type_bits = 0o040000
        else:
            data = content(3, 20000) if data is None else data
            commands.append("write %s %s" % (host_file(ctx, os.path.basename(path), data), path))
            type_bits = 0o100000
        commands += ["set_inode_field %s mode 0%o" % (path, type_bits | mode),
                     "set_inode_field %s uid %d" % (path, uid), "set_inode_field %s gid %d" % (path, gid)]
        if mtime is not None:
            commands.append("set_inode_field %s mtime @%d" % (path, mtime))
        entries.append((path, kind, mode, uid, gid, mtime, data))
    part.script(commands)
    check_store(part, entries)
    return entries


def check_store(part, entries):
    for path, kind, mode, uid, gid, mtime, data in entries:
        st = part.status(path)
        assert st["type"] == ("directory" if kind == "d" else "regular"), (path, st)
        assert (st["mode"] & 0o7777, st["uid"], st["gid"]) == (mode, uid, gid), (path, st)
        if kind == "f":
            assert st["mtime"] == mtime, (path, st)
            assert part.read(path) == data, path
    expected = sorted(os.path.basename(e[0]) for e in entries if os.path.dirname(e[0]) == "/lume/store")
    assert part.names("/lume/store") == expected, part.names("/lume/store")


@scenario
def network_scripts(ctx):
    """Two machines on one LAN, each with its own files from a settings
    file: a script of size 0 (written, and no reset request) and a file
    named ".scr" (too short for a script: an install job, so no "Writing
    configuration..." and the reset request)."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base = packages["base"]
    served = os.path.join(ctx.work, "served")
    os.makedirs(served)
    open(os.path.join(served, "site.scr"), "wb").close()
    with open(os.path.join(served, ".scr"), "wb") as f:
        f.write(b"not a package\n")
    settings = os.path.join(ctx.work, "machines.conf")
    with open(settings, "w") as f:
        f.write("# hardware address    settings\n")
        f.write("%s packages=%s script=served/site.scr\n" % (MAC_A, base.path))
        f.write("%s packages=%s,served/.scr\n" % (MAC_B, base.path))
    disks = {mac: blank_disk(os.path.join(ctx.work, "disk-%s.img" % tag)) for mac, tag in ((MAC_A, "a"), (MAC_B, "b"))}
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--settings", settings, "--once", "2"),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disks[MAC_A], "sata")], lan=lan, mac=MAC_A, workdir=ctx.work,
                     name="a") as a, \
                Machine(kernel, initrd, disks=[(disks[MAC_B], "sata")], lan=lan, mac=MAC_B, workdir=ctx.work,
                        name="b") as b:
            expect_installation(a, MAC_A, [base.label], script=True)
            expect_installation(b, MAC_B, [base.label])
            expect_restart(a)
            expect_restart(b)
        assert server.wait(15) == 0, server.log_text()
    done = [e["name"] for e in server.events("file-done", MAC_B)]
    assert done == ["quorvant-drivers-1.0.lpk", base.file_name, ".scr"], done
    assert b.console.absent("Writing configuration..."), b.console.last_screen()
    assert a.console.transcript.count("Writing configuration...") == 1

    part = check_installed(disks[MAC_A], [base])
    assert not part.exists("/rw/RESET"), "a script of size 0 came: no reset request"
    assert not part.exists("/site.scr"), "a script of size 0 goes to /empty of the installer"
    part = check_installed(disks[MAC_B], [base])
    assert part.read("/rw/RESET") == RESET_REQUEST
    assert not part.exists("/.scr")


@scenario
def network_without_server(ctx):
    """No server on the LAN: "DRVR" goes out about once a second while the
    screen stays at "Waiting for drivers..."."""
    kernel, initrd = ctx.net_image()
    with Lan() as lan:
        with Machine(kernel, initrd, lan=lan, mac=MAC_A, workdir=ctx.work) as vm:
            watch = lan.watch(vm.tap)
            vm.console.expect("\r\nWaiting for drivers...\r\n", timeout=120)
            start = time.monotonic()
            time.sleep(6)
            sent = [d for d in watch.datagrams("in", "DRVR", since=start) if d.time < start + 6]
            assert 5 <= len(sent) <= 7, "%d DRVR datagrams in 6 s: %r" % (len(sent), sent)
            others = [d for d in watch.datagrams("in") if d.tag != "DRVR"]
            assert not others, others
            # Each one a new broadcast, not a retransmission of one request.
            assert all(d.sender == MAC_A for d in sent)
            gaps = [later.time - earlier.time for earlier, later in zip(sent, sent[1:])]
            assert all(0.5 < g < 2.0 for g in gaps), gaps
            after = vm.console.transcript.split("Waiting for drivers...", 1)[1]
            assert after.strip() == "", "the screen moved on: %r" % after
            ctx.report.append("DRVR gaps: " + " ".join("%.2f" % g for g in gaps))


@scenario
def network_floppy_label(ctx):
    """A floppy disk whose label.txt holds "lab 7\\r\\n": the machine calls
    itself "lab7" on the console and in its search."""
    kernel, initrd = ctx.net_image(floppy=True)
    packages = ctx.packages()
    floppy = floppy_image(os.path.join(ctx.work, "label.img"), {"label.txt": b"lab 7\r\n"})
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--packages", packages["base"].path),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disk, "sata")], floppy=floppy, lan=lan, mac=MAC_A,
                     workdir=ctx.work) as vm:
            vm.console.expect("Found harddrive as SATA 1\r\n", timeout=180)
            vm.console.expect("disk label: lab7\r\n", timeout=60)
            offer = server.wait_event("offer", MAC_A, timeout=60)
    assert offer["label"] == "lab7", offer


@scenario
def network_farewell_key(ctx):
    """The server goes away before the farewell: "WTRM" goes out every
    second unanswered until a key is pressed, and the machine restarts."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base, routing = packages["slow-base"], packages["routing"]
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--packages", base.path, routing.path),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work) as vm:
            watch = lan.watch(vm.tap)
            # The last package is in; the post-installation step (the slow
            # boot-loader tool) takes seconds: the server ends well before
            # the first farewell.
            expect_installation(vm, MAC_A, [base.label, routing.label], farewell=False)
            # Only once the end of the list has reached the machine: a
            # "RETR" that nobody answers is a bad network connection.
            deadline = time.monotonic() + 30
            while not watch.datagrams("out", "DONE"):
                assert time.monotonic() < deadline, "the end of the file list did not reach the machine"
                time.sleep(0.02)
            server.kill()
            vm.console.expect("\r\nSoftware installed.\r\nPress ENTER to reboot\r\n", timeout=60)
            while len(watch.datagrams("in", "WTRM")) < 3:
                assert vm.process.poll() is None, "the machine restarted without a key"
                time.sleep(0.1)
            wtrm = watch.datagrams("in", "WTRM")
            assert not watch.datagrams("out", "TERM")
            assert vm.console.absent("Rebooting...")
            vm.console.send("x")
            expect_restart(vm)
    gaps = [later.time - earlier.time for earlier, later in zip(wtrm, wtrm[1:])]
    assert all(0.5 < g < 2.0 for g in gaps), gaps
    assert not server.events("finished"), server.log_text()
    check_installed(disk, [base, routing])


@scenario
def network_lossy_transfer(ctx):
    """30% of the server's datagrams lost, others duplicated and delayed:
    the installation completes and the files are identical."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base, routing = packages["base"], packages["routing"]
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    faults = ["--drop-rate", "0.3", "--duplicate-rate", "0.3", "--delay-ms", "30", "--seed", "7"]
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--packages", base.path, routing.path,
                                                                "--once", "1", *faults),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work) as vm:
            watch = lan.watch(vm.tap)
            expect_installation(vm, MAC_A, [base.label, routing.label])
            expect_restart(vm)
        assert server.wait(15) == 0, server.log_text()
    # The faults happened: requests asked again, replies that came twice.
    requests = [d.seq for d in watch.datagrams("in") if d.tag != "DRVR" and d.tag != "DSCV"]
    replies = [d.seq for d in watch.datagrams("out")]
    again = len(requests) - len(set(requests))
    twice = len(replies) - len(set(replies))
    assert again > 10 and twice > 10, "retransmitted requests %d, repeated replies %d" % (again, twice)
    ctx.report.append("%d requests, %d of them retransmissions; %d replies, %d of them repeated"
                      % (len(requests), again, len(replies), twice))
    check_post_installation(check_installed(disk, [base, routing]))


@scenario
def network_two_machines(ctx):
    """Two machines at once on one bridge, a settings file giving each its
    own packages: both finish, each with its own."""
    kernel, initrd = ctx.net_image()
    packages = ctx.packages()
    base, routing, firewall = packages["base"], packages["routing"], packages["firewall"]
    settings = os.path.join(ctx.work, "machines.conf")
    with open(settings, "w") as f:
        f.write("%s packages=%s,%s\n" % (MAC_A, base.path, routing.path))
        f.write("%s packages=%s,%s keep=no\n" % (MAC_B, base.path, firewall.path))
    disk_a = blank_disk(os.path.join(ctx.work, "disk-a.img"))
    disk_b = blank_disk(os.path.join(ctx.work, "disk-b.img"))
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, "--settings", settings, "--once", "2"),
                                  os.path.join(ctx.work, "server.log"))
        with Machine(kernel, initrd, disks=[(disk_a, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work, name="a") as a, \
                Machine(kernel, initrd, disks=[(disk_b, "sata")], lan=lan, mac=MAC_B, workdir=ctx.work,
                        name="b") as b:
            expect_installation(a, MAC_A, [base.label, routing.label])
            expect_installation(b, MAC_B, [base.label, firewall.label])
            expect_restart(a)
            expect_restart(b)
        assert server.wait(15) == 0, server.log_text()
    for mac in (MAC_A, MAC_B):
        assert len(finished(server, mac)) == 1, server.log_text()
    check_post_installation(check_installed(disk_a, [base, routing], absent=[firewall]))
    check_post_installation(check_installed(disk_b, [base, firewall], absent=[routing]))


# --- The installed disk boots: the demo system's packages (make-media
# demo-packages) installed, then the disk alone booted under SeaBIOS: the
# installer's master boot record, extlinux on the boot partition, the
# kernel and initramfs, the data partition as the root, busybox's init.

READY = "Quorvant router ready\r\n"


def boot_installed(ctx, disk, name):
    """Boots the disk alone up to the demo system's shell; returns the
    machine (to be used in a with block) and the seconds to READY."""
    vm = Machine(None, None, disks=[(disk, "sata")], workdir=ctx.work, name=name)
    try:
        vm.console.expect("Booting from Hard Disk", timeout=60)
        vm.console.expect("SYSLINUX", timeout=60)
        vm.console.expect(READY, timeout=180)
    except BaseException:
        vm.__exit__(None, None, None)
        raise
    return vm, vm.console.time_of(READY) - vm.started


PROMPT = "] > "


def shell(vm, command, answer, timeout=30):
    """Types a command at the shell's prompt (already shown) and waits for
    its answer and the next prompt."""
    vm.console.send(command + "\r")
    out = vm.console.expect(answer, timeout)
    vm.console.expect(PROMPT, timeout)
    return out


def power_off(vm):
    vm.console.send("poweroff\r")
    status = vm.wait_exit(60)
    assert status == 0, "QEMU ended with status %d after poweroff" % status


def install_demo_system(ctx, disk, n, script=None, keep=False):
    """A network installation of the demo system onto disk; returns the
    installing machine."""
    kernel, initrd = ctx.net_image()
    packages = ctx.demo_packages()
    options = ["--packages"] + packages + ["--once", "1"]
    if script:
        options += ["--script", script]
    if keep:
        options.append("--keep-config")
    with Lan() as lan:
        server = lan.start_server(ctx.build_dir, server_options(ctx, *options),
                                  os.path.join(ctx.work, "server%d.log" % n))
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=MAC_A, workdir=ctx.work,
                     name="install%d" % n) as vm:
            expect_installation(vm, MAC_A, DEMO_INSTALLED, script=bool(script), keep=keep)
            expect_restart(vm)
        assert server.wait(15) == 0, server.log_text()
    return vm


def check_boot_loader(disk, line):
    """extlinux is on the boot partition, its boot sector in the partition's
    first sector, and rc.postinstall's log says it went well, with line
    telling which device it wrote to."""
    part = DataPartition(disk)
    log = part.read("/var/log/postinstall.log") or b""
    assert b"extlinux exit status 0" in log and line.encode() in log, log
    with open(disk, "rb") as f:
        f.seek(512)
        sector = f.read(512)
    assert sector[3:11] == b"SYSLINUX" and sector[510:] == b"\x55\xaa", sector[:16]
    return part


def demo_script(ctx, name):
    path = os.path.join(ctx.work, "autorun.scr")
    with open(path, "wb") as f:
        f.write(b"/system identity set name=%s\n" % name.encode())
    return path


@scenario
def installed_disk_boots(ctx):
    """A network installation of the demo system, then the disk alone
    boots to "Quorvant router ready" with the identity of the script the
    installation wrote; the shell answers; poweroff ends the machine and
    leaves the data partition clean."""
    disk = blank_disk(os.path.join(ctx.work, "disk.img"), 256 << 20)
    install_demo_system(ctx, disk, 1, script=demo_script(ctx, "lab-router"))
    # The installer's kernel lets extlinux write its boot sector through the
    # mounted partition itself.
    part = check_boot_loader(disk, "rc.postinstall: boot loader onto /dev/sda1\n")
    assert part.read("/autorun.scr") == b"/system identity set name=lab-router\n"
    vm, seconds = boot_installed(ctx, disk, "boot")
    with vm:
        screen = vm.console.expect(PROMPT, 30)
        assert "identity: lab-router\r\n" in screen, screen
        shell(vm, "cat /etc/routing.conf", "\r\nroute 0.0.0.0/0 via ether1\r\n")
        shell(vm, "ls -1 /var/pdb | tr '\\n' ,", "\r\ndemo-routing,quorvant-base,system,")
        shell(vm, "hostname", "\r\nlab-router\r\n")
        power_off(vm)
    DataPartition(disk).check()
    ctx.report.append("boot of the installed disk to %r: %.1f s" % (READY.strip(), seconds))


@scenario
def installed_disk_keeps_config(ctx):
    """The booted system writes a file into its configuration store; a
    second network installation with the keep flag; the second boot shows
    the file."""
    disk = blank_disk(os.path.join(ctx.work, "disk.img"), 256 << 20)
    install_demo_system(ctx, disk, 1, script=demo_script(ctx, "keeper"))
    vm, first = boot_installed(ctx, disk, "boot1")
    with vm:
        shell(vm, "mkdir -p /lume/store && echo 'address 192.0.2.7/24' > /lume/store/site.conf && sync && "
                  "echo stored-$((6 * 7))", "\r\nstored-42\r\n")
        power_off(vm)
    assert DataPartition(disk).read("/lume/store/site.conf") == b"address 192.0.2.7/24\n"

    install_demo_system(ctx, disk, 2, keep=True)
    part = check_boot_loader(disk, "rc.postinstall: boot loader onto /dev/sda1\n")
    assert part.read("/lume/store/site.conf") == b"address 192.0.2.7/24\n"
    assert not part.exists("/rw/RESET"), "the old configuration was kept: no reset request"
    vm, second = boot_installed(ctx, disk, "boot2")
    with vm:
        screen = vm.console.expect(PROMPT, 30)
        assert "configuration store: site.conf \r\n" in screen, screen
        shell(vm, "cat /lume/store/site.conf", "\r\naddress 192.0.2.7/24\r\n")
        power_off(vm)
    ctx.report.append("boots to %r: %.1f s and %.1f s" % (READY.strip(), first, second))


@scenario
def disk_image_boots(ctx):
    """make-media disk with the demo system's packages and the
    post-installation step, built on this machine: the image boots the same
    way as an installed disk."""
    packages = ctx.demo_packages()
    disk = os.path.join(ctx.work, "disk.img")
    subprocess.run([ctx.make_media, "disk", "--size", "256M", "-o", disk, "--package"] + packages +
                   ["--post-install"], check=True, stdout=subprocess.DEVNULL)
    # Confined on this machine: the boot sector goes through the second loop
    # device make-media hands over for it.
    check_boot_loader(disk, ", boot sector through /dev/loop")
    vm, seconds = boot_installed(ctx, disk, "boot")
    with vm:
        screen = vm.console.expect(PROMPT, 30)
        assert "identity: Quorvant\r\n" in screen, screen
        shell(vm, "ls -1 /var/pdb | tr '\\n' ,", "\r\ndemo-routing,quorvant-base,system,")
        power_off(vm)
    DataPartition(disk).check()
    ctx.report.append("boot of the image to %r: %.1f s" % (READY.strip(), seconds))


SCENARIOS.update(LOCAL_SCENARIOS)
SCENARIOS.update(LINK_SCENARIOS)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=sorted(SCENARIOS))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vm-%s." % args.name, dir=os.path.join(args.build_dir, "tests/vm"))

    # Ctrl-C, a time-out of CTest or a kill ends the scenario through its
    # context managers: machines, servers and namespaces go with it.
    def interrupted(number, frame):
        raise KeyboardInterrupt("signal %d" % number)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    started = time.monotonic()
    ctx = Context(os.path.abspath(args.build_dir), work)
    try:
        SCENARIOS[args.name](ctx)
    except (RigFailure, LanFailure, AssertionError, subprocess.CalledProcessError, FileNotFoundError) as failure:
        print("FAILED %s after %.1f s: %s\n(work directory kept: %s)"
              % (args.name, time.monotonic() - started, failure, work))
        return 1
    except KeyboardInterrupt as why:
        print("INTERRUPTED %s after %.1f s (%s)\n(work directory kept: %s)"
              % (args.name, time.monotonic() - started, why, work))
        return 130
    for line in ctx.report:
        print(line)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("passed %s in %.1f s" % (args.name, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
