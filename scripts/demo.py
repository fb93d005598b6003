#!/usr/bin/env python3
"""A whole network installation into a VM disk, as a technician would run
it: the demo system's packages (make-media demo-packages) signed with the
test key, the drivers package and the netboot image of Debian's kernel,
install-server on a LAN of its own (a network namespace with a bridge), and
one or more QEMU machines (TCG) that boot the image, install, and restart.
Then each disk is checked (e2fsck, the installed packages in /var/pdb, the
script, the boot loader), booted alone up to "Quorvant router ready" and
the shell's answer to a command, powered off, and a summary is printed.

    scripts/demo.py --build-dir BUILD [--machines N] [--keep-config] [--loss P]
                    [--disk-dir DIR] [--timeout S]

scripts/demo installs what is needed, builds, and runs this. Exit status 0
only when every disk checks out and boots. Nothing keeps running
afterwards; the disk images stay in the directory printed at the end.
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests/vm"))
from quorvant_install import DataPartition, PackageBuilder, blank_disk, content, phase_times  # noqa: E402
from vmnet import Lan  # noqa: E402
from vmrig import Machine, RigFailure  # noqa: E402

DISK_BYTES = 256 << 20
SCRIPT = b"/system identity set name=demo-router\n"

# Console texts worth a line of the condensed view, in the order they come.
MILESTONES = [
    "mac-address: ", "Waiting for drivers...", "Retrieving drivers...", "Loading drivers", "Found harddrive as ",
    "disk label: ", "Waiting for installation server...", "Found server at ", "Creating partition",
    "Formatting data partition 100%", "Formatting boot partition 100%", "installed ", "Writing configuration...",
    "ERROR", "Software installed.", "Rebooting",
]


VERBOSE = [True]


def say(text):
    if VERBOSE[0]:
        print(text, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def demo_packages(build_dir, directory, payload_mib=0):
    """The demo's package set, the demo system of make-media demo-packages
    (system: kernel, initramfs, busybox, bash, extlinux; quorvant-base;
    demo-routing, which needs the base), and a configuration script.
    Returns ([(name, version, file)], script path, key file)."""
    builder = PackageBuilder(os.path.join(build_dir, "tools/lpk/lpk"), directory)
    run([os.path.join(build_dir, "tools/make-media/make-media"), "demo-packages", "--kernel-deb",
         os.environ.get("QV_KERNEL_DEB", "auto"), "--key", builder.key, "-o", directory], stdout=subprocess.DEVNULL)
    packages = [(name, version, os.path.join(directory, "%s-%s.lpk" % (name, version)))
                for name, version in (("system", "1.0"), ("quorvant-base", "1.0"), ("demo-routing", "1.2"))]
    if payload_mib:
        packages.append(("demo-payload", "1.0", builder.build(
            "demo-payload", "1.0", {"usr/share/quorvant/payload.bin": content(11, payload_mib << 20)},
            ["--depends", "system"])))
    script = os.path.join(directory, "autorun.scr")
    with open(script, "wb") as f:
        f.write(SCRIPT)
    return packages, script, builder.key


def installation_media(build_dir, work, key):
    """The drivers package and the netboot image (drivers left out of it),
    from Debian's kernel package in the build's cache."""
    make_media = os.path.join(build_dir, "tools/make-media/make-media")
    kernel_deb = os.environ.get("QV_KERNEL_DEB", "auto")
    netboot = os.path.join(work, "netboot")
    run([make_media, "netboot", "--kernel-deb", kernel_deb, "--type", "net", "--without-drivers", "-o", netboot],
        stdout=subprocess.DEVNULL)
    with open(os.path.join(netboot, "kernel-release")) as f:
        release = f.read().strip()
    drivers = os.path.join(work, "drivers.lpk")
    run([make_media, "drivers", "--kernel-deb", kernel_deb, "--key", key, "-o", drivers], stdout=subprocess.DEVNULL)
    return os.path.join(netboot, "vmlinuz"), os.path.join(netboot, "initrd.img"), release, drivers


class Watch:
    """Prints the milestones of each machine's console as they come, and
    the server's log lines about files and the end."""

    def __init__(self, machines, server):
        self.machines = machines
        self.server = server
        self.start = time.monotonic()
        self.seen = {vm.name: 0 for vm in machines}
        self.last = {vm.name: "" for vm in machines}
        self.events = 0

    def stamp(self):
        return "[%6.1fs]" % (time.monotonic() - self.start)

    def poll(self):
        for vm in self.machines:
            text = vm.console.transcript
            done = self.seen[vm.name]
            cut = max(text.rfind("\n"), text.rfind("\r"))
            if cut < done:
                continue
            for line in re.split(r"[\r\n]+", text[done:cut]):
                line = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", line).strip()
                # Redrawn lines (percentages, the engine's status) come once.
                if line and line != self.last[vm.name] and any(m in line for m in MILESTONES):
                    say("%s %s: %s" % (self.stamp(), vm.name, line))
                    self.last[vm.name] = line
            self.seen[vm.name] = cut + 1
        events = self.server.events()
        for e in events[self.events:]:
            if e.get("event") in ("drivers", "offer", "file-done", "finished", "stopped"):
                detail = " ".join("%s=%s" % (k, v) for k, v in e.items() if k not in ("time", "event", "machine"))
                say("%s server: %s %s %s" % (self.stamp(), e.get("machine", ""), e.get("event"), detail))
        self.events = len(events)


def check_disk(disk, packages):
    """Problems found on an installed disk (empty when it checks out)."""
    problems = []
    try:
        part = DataPartition(disk)
        part.check()
    except AssertionError as e:
        return [str(e)]
    installed = part.names("/var/pdb") or []
    for name, _, _ in packages:
        if name not in installed:
            problems.append("%s is not in /var/pdb" % name)
    if part.read("/autorun.scr") != SCRIPT:
        problems.append("/autorun.scr is not the script that was sent")
    if part.read("/rw/RESET") is not None:
        problems.append("a reset request was written although a script came")
    for path, text in (("/etc/routing.conf", b"route 0.0.0.0/0 via ether1\n"),
                       ("/etc/quorvant-release", b"Quorvant demo system 1.0\n")):
        if part.read(path) != text:
            problems.append("%s is not as packaged" % path)
    if b"extlinux exit status 0" not in (part.read("/var/log/postinstall.log") or b""):
        problems.append("the post-installation step did not install the boot loader")
    with open(disk, "rb") as f:
        f.seek(512)
        if f.read(512)[3:11] != b"SYSLINUX":
            problems.append("the boot partition has no boot sector of extlinux")
    return problems


class Installation:
    """What one run of the demo made and measured."""

    def __init__(self):
        self.packages = []  # (name, version, file)
        self.results = []   # (machine, mac, disk, phases, {"bytes", "milliseconds"} of its files)
        self.failures = []


def install(build, work, disk_dir, machines=1, keep_config=False, loss=0.0, timeout=600, payload_mib=0,
            quiet=False):
    """Builds the package set and the media, installs into machines VMs at
    once and checks their disks. payload_mib adds a package of that many
    MiB that does not compress."""
    VERBOSE[0] = not quiet
    run_ = Installation()
    shutil.rmtree(os.path.join(work, "packages"), ignore_errors=True)
    os.makedirs(os.path.join(work, "packages"))
    os.makedirs(disk_dir, exist_ok=True)

    say("== demo package set (signed with the test key)")
    packages, script, key = demo_packages(build, os.path.join(work, "packages"), payload_mib)
    run_.packages = packages
    for name, version, path in packages:
        say("   %s-%s  %s (%d bytes)" % (name, version, os.path.basename(path), os.path.getsize(path)))
    say("   script autorun.scr (%d bytes)" % len(SCRIPT))
    say("== drivers package and netboot image (kernel from %s)" % os.path.join(build, "kernel-cache"))
    kernel, initrd, release, drivers = installation_media(build, work, key)
    say("   kernel %s, drivers package %d bytes" % (release, os.path.getsize(drivers)))

    macs = ["02:1a:2b:3c:4d:%02x" % (0x10 + n) for n in range(machines)]
    disks = [blank_disk(os.path.join(disk_dir, "disk%s.img" % ("" if machines == 1 else "-%d" % (n + 1))),
                        DISK_BYTES + (payload_mib << 21)) for n in range(machines)]
    options = ["--drivers", "%s=%s" % (release, drivers), "--packages"] + [p for _, _, p in packages]
    options += ["--script", script, "--once", str(machines), "--idle-timeout", str(timeout)]
    if keep_config:
        options.append("--keep-config")
    if loss:
        options += ["--drop-rate", str(loss), "--duplicate-rate", str(loss / 3), "--seed", "7"]

    say("== installation: %d machine%s on a LAN of its own" % (machines, "" if machines == 1 else "s"))
    with Lan() as lan:
        server = lan.start_server(build, options, os.path.join(work, "server.log"))
        vms = []
        try:
            watches = {}
            for n, (mac, disk) in enumerate(zip(macs, disks)):
                vms.append(Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac=mac, workdir=work,
                                   name="vm%d" % (n + 1)))
                # The datagrams on its tap mark the phases exactly.
                watches[vms[-1].name] = lan.watch(vms[-1].tap)
            watch = Watch(vms, server)
            deadline = time.monotonic() + timeout
            ended = {}
            while len(ended) < len(vms) and time.monotonic() < deadline:
                watch.poll()
                for vm in vms:
                    if vm.name not in ended and vm.process.poll() is not None:
                        ended[vm.name] = time.monotonic()
                time.sleep(0.2)
            watch.poll()
            for vm, mac, disk in zip(vms, macs, disks):
                if vm.name not in ended:
                    run_.failures.append("%s did not finish within %ds; last screen:\n%s"
                                         % (vm.name, timeout, vm.console.last_screen(800)))
                    continue
                if "Software installed." not in vm.console.transcript:
                    run_.failures.append("%s stopped without installing; last screen:\n%s"
                                         % (vm.name, vm.console.last_screen(800)))
                    continue
                phases = phase_times(vm, "Software installed.", ended[vm.name], watches[vm.name])
                # The files of the installation (not the drivers): bytes and
                # the milliseconds the server spent sending each.
                files = [e for e in server.events("file-done", mac) if e.get("name") != os.path.basename(drivers)]
                sent = {"bytes": sum(e.get("bytes", 0) for e in files),
                        "milliseconds": sum(e.get("milliseconds", 0) for e in files)}
                run_.results.append((vm, mac, disk, phases, sent))
        finally:
            for vm in vms:
                vm.stop()

    say("== checks of the installed disks")
    for vm, mac, disk, phases, _ in run_.results:
        problems = check_disk(disk, packages)
        run_.failures += ["%s: %s" % (vm.name, p) for p in problems]
        say("   %s (%s) %s: %s" % (vm.name, mac, disk, "ok" if not problems else "; ".join(problems)))
    run_.disks = disks
    return run_


READY = "Quorvant router ready"
PROMPT = "] > "
# Typed at the booted system's shell; the answer is the routing package's file.
COMMAND = "cat /etc/routing.conf"
ANSWER = "route 0.0.0.0/0 via ether1"


def clean(text):
    return [re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bc", "", line).strip() for line in re.split(r"[\r\n]+", text)]


def boot_disks(work, disks, timeout=180):
    """Boots each installed disk alone, all at once, as a machine with no
    other medium would (SeaBIOS, the installer's master boot record,
    extlinux on the boot partition, the demo system's kernel and
    initramfs, the data partition as the root); shows the start-up, types
    COMMAND at the shell and shows the answer, then powers off. Returns
    ([(machine, seconds to READY)], failures)."""
    booted, failures = [], []
    with contextlib.ExitStack() as stack:
        vms = [stack.enter_context(Machine(None, None, disks=[(disk, "sata")], workdir=work, name="boot%d" % (n + 1)))
               for n, disk in enumerate(disks)]
        for vm in vms:
            try:
                vm.console.expect("Booting from Hard Disk", timeout=60)
                screen = vm.console.expect(PROMPT, timeout)
                seconds = vm.console.time_of(READY) - vm.started
                start = screen.find("SYSLINUX")
                for line in clean(screen[start:screen.rfind("\n")]):
                    if line and not line.startswith(("BusyBox", "Enter 'help'")):
                        say("   %s: %s" % (vm.name, line))
                vm.console.send(COMMAND + "\r")
                answer = vm.console.expect(PROMPT, 30)
                say("   %s: %s %s" % (vm.name, clean(screen)[-1], COMMAND))
                for line in clean(answer)[1:-1]:
                    say("   %s: %s" % (vm.name, line))
                if ANSWER not in answer:
                    failures.append("%s: the shell did not answer %r with %r" % (vm.name, COMMAND, ANSWER))
                vm.console.send("poweroff\r")
                status = vm.wait_exit(60)
                say("   %s: powered off (QEMU status %d)" % (vm.name, status))
                booted.append((vm, seconds))
            except RigFailure as failure:
                failures.append("%s did not boot: %s" % (vm.name, failure))
    return booted, failures


def rate(sent):
    """MB/s of the installation's files as the server sent them."""
    ms = sent.get("milliseconds")
    return None if not ms else sent.get("bytes", 0) / ms / 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--machines", type=int, default=1, help="machines installing at once (default 1)")
    parser.add_argument("--keep-config", action="store_true", help="the server asks to keep the old configuration")
    parser.add_argument("--loss", type=float, default=0.0, help="share of datagrams the server drops (0 to 0.9)")
    parser.add_argument("--disk-dir", help="where the disk images go (default BUILD/demo)")
    parser.add_argument("--timeout", type=int, default=600, help="seconds an installation may take")
    args = parser.parse_args()
    if not 1 <= args.machines <= 16:
        parser.error("--machines takes 1 to 16")
    if not 0.0 <= args.loss <= 0.9:
        parser.error("--loss takes 0 to 0.9")
    if os.geteuid() != 0:
        sys.exit("demo: needs root (network namespaces, tap devices)")
    build = os.path.abspath(args.build_dir)
    work = os.path.join(build, "demo")
    done = install(build, work, os.path.abspath(args.disk_dir or work), args.machines, args.keep_config, args.loss,
                   args.timeout)

    booted = []
    if not done.failures:
        say("== the installed disk%s booted alone (SeaBIOS, extlinux, the demo system)"
            % ("" if len(done.disks) == 1 else "s"))
        booted, failures = boot_disks(work, done.disks, args.timeout)
        done.failures += failures

    say("== summary")
    say("   installed: " + ", ".join("%s-%s" % (n, v) for n, v, _ in done.packages) + ", autorun.scr")
    for vm, mac, disk, phases, sent in done.results:
        say("   %s: " % vm.name + ", ".join("%s %s" % (name, "-" if s is None else "%.1fs" % s) for name, s in phases))
        mbs = rate(sent)
        say("   %s: files %d bytes in %.2fs%s" % (vm.name, sent["bytes"], sent["milliseconds"] / 1000.0,
                                                 "" if mbs is None else " (%.2f MB/s)" % mbs))
    for vm, seconds in booted:
        say("   %s: %s %.1fs after power-on" % (vm.name, READY, seconds))
    say("   disk images: %s" % ", ".join(done.disks))
    if done.failures:
        say("== demo FAILED")
        for f in done.failures:
            say("   " + f)
        return 1
    say("== demo passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RigFailure, subprocess.CalledProcessError) as failure:
        print("demo FAILED: %s" % failure, flush=True)
        sys.exit(1)
