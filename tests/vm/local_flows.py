"""The local installations in QEMU, driven over the serial console as a
person would type: the CD-ROM installation booted from a make-media iso
image (SeaBIOS, El Torito, the installer's menu), and the staging
installation from a make-media staging image on the target drive itself,
started with "-hdd-install". The disks are checked afterwards on the host.

scenarios.py registers LOCAL_SCENARIOS with the others.
"""

import hashlib
import os
import subprocess

from quorvant_install import DataPartition, blank_disk, expect_reboot_after_enter
from vmrig import Machine

LOCAL_SCENARIOS = {}


def local_scenario(function):
    LOCAL_SCENARIOS[function.__name__] = function
    return function


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def sector_zero(path):
    with open(path, "rb") as f:
        return f.read(512)


def make_iso(ctx, name, packages):
    out = os.path.join(ctx.work, name + ".iso")
    subprocess.run([ctx.make_media, "iso", "--kernel-deb", os.environ.get("QV_KERNEL_DEB", "auto"), "-o", out]
                   + packages, check=True, stdout=subprocess.DEVNULL)
    return out


def make_staging(ctx, name, packages, script=b"", size="128M", options=()):
    script_path = os.path.join(ctx.work, name + ".scr")
    with open(script_path, "wb") as f:
        f.write(script)
    out = os.path.join(ctx.work, name + ".img")
    subprocess.run([ctx.make_media, "staging", "--size", size, "-o", out, "--script", script_path]
                   + list(options) + packages, check=True, stdout=subprocess.DEVNULL)
    return out


def staged_boot_sector(ctx):
    """A boot sector of our own making, to be found in sector 0 afterwards."""
    path = os.path.join(ctx.work, "staged.mbr")
    sector = bytearray(512)
    sector[:24] = b"staged boot program here"
    sector[510:] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.write(sector)
    return path, bytes(sector)


def press(vm, key, then):
    """One key, then what the screen must show before the next: keys typed
    ahead of the menu's end would be flushed with its terminal settings."""
    vm.console.send(key)
    return vm.console.expect(then, timeout=30)


def menu_of(vm):
    vm.console.expect("Press 'i' to install locally or 'q' to", timeout=180)
    return vm.console.expect("(depends on ", timeout=30)


def cdrom_machine(ctx, iso, disk, name):
    """Boots the CD as a real machine would: SeaBIOS, El Torito, the
    installer in CD-ROM mode; the disk is the SATA target."""
    return Machine(None, None, disks=[(disk, "sata")], cdrom=iso, workdir=ctx.work, name=name)


@local_scenario
def cdrom_installation(ctx):
    """Booted from the CD image with a blank disk: in the menu (demo-firewall,
    demo-routing, quorvant-base; nothing ticked without a "system") move to
    demo-routing and tick it, which ticks quorvant-base; install; keep no;
    continue yes. Only those two are installed, the dependency first, and
    the data partition is clean."""
    packages = ctx.packages()
    base, routing, firewall = packages["base"], packages["routing"], packages["firewall"]
    iso = make_iso(ctx, "cd", [firewall.path, routing.path, base.path])
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    with cdrom_machine(ctx, iso, disk, "cd") as vm:
        vm.console.expect("Found harddrive as SATA 1\r\n", timeout=180)
        menu_of(vm)
        press(vm, "n", "demo-routing (depends on quorvant-base):")
        press(vm, " ", "[X] quorvant-base")
        press(vm, "i", "Do you want to keep old configuration?  [y/n]:")
        press(vm, "n", "Warning: all data on the disk will be erased!\r\n\r\nContinue? [y/n]:")
        vm.console.send("y")
        screen = vm.console.expect("\r\nSoftware installed.\r\n", timeout=240)
        assert screen.find("installed quorvant-base-1.0") < screen.find("installed demo-routing-2.0"), screen
        assert "demo-firewall-1.5" not in screen[screen.find("Continue?"):], screen
        expect_reboot_after_enter(vm)
    part = DataPartition(disk)
    part.check()
    assert part.read("/etc/routing.conf") == b"routes\n"
    assert part.read("/etc/base.conf") == b"base\n"
    assert not part.exists("/etc/firewall.conf")
    assert not part.exists("/var/pdb/demo-firewall")
    ctx.report.append("CD-ROM installation: %.1f s power-on to \"Software installed.\"" %
                      (vm.console.time_of("Software installed.") - vm.started))


@local_scenario
def cdrom_cancel(ctx):
    """q in the menu, and n to "Continue?": both end with ENTER and a
    restart, and the disk is byte-identical to what it was."""
    packages = ctx.packages()
    iso = make_iso(ctx, "cd", [packages["base"].path, packages["routing"].path])
    disk = blank_disk(os.path.join(ctx.work, "disk.img"))
    with open(disk, "r+b") as f:
        f.write(b"an old disk's first bytes")
    before = digest(disk)
    with cdrom_machine(ctx, iso, disk, "quit") as vm:
        menu_of(vm)
        press(vm, "q", "Installation canceled\r\n")
        expect_reboot_after_enter(vm)
    assert digest(disk) == before, "q in the menu changed the disk"
    with cdrom_machine(ctx, iso, disk, "decline") as vm:
        menu_of(vm)
        press(vm, "i", "Do you want to keep old configuration?  [y/n]:")
        press(vm, "y", "Continue? [y/n]:")
        press(vm, "n", "n\r\n")
        expect_reboot_after_enter(vm)
    assert digest(disk) == before, "n to Continue? changed the disk"


def staging_machine(ctx, disks, name):
    kernel, initrd = ctx.image("staging", type_="net")
    return Machine(kernel, initrd, append="-hdd-install", disks=[(d, "sata") for d in disks], workdir=ctx.work,
                   name=name)


@local_scenario
def staging_installation(ctx):
    """A staging image without markers on the target itself: every package
    installed (no question asked), sector 0 starts with the staged boot
    program, the script in /rw/autorun.scr, the restart without ENTER."""
    packages = ctx.packages()
    mbr, sector = staged_boot_sector(ctx)
    disk = make_staging(ctx, "staging", [packages[k].path for k in ("base", "routing", "firewall")],
                        script=b"/system identity set name=staged\n", options=["--mbr", mbr])
    with staging_machine(ctx, [disk], "staging") as vm:
        vm.console.expect("Welcome to Quorvant Router Software hard disk installation", timeout=180)
        screen = vm.console.expect("\r\nSoftware installed.\r\n", timeout=240)
        for label in ("quorvant-base-1.0", "demo-routing-2.0", "demo-firewall-1.5"):
            assert "Reading: %s..." % label in screen and "installed " + label in screen, (label, screen)
        assert vm.wait_exit(60) == 0, "the machine restarts without asking"
        vm.console.absent("Press ENTER")
    assert sector_zero(disk)[:446] == sector[:446], sector_zero(disk)[:32]
    part = DataPartition(disk)
    part.check()
    assert part.read("/rw/autorun.scr") == b"/system identity set name=staged\n"
    assert part.read("/etc/firewall.conf") == b"rules\n"
    assert not part.exists("/rw/ENABLE_X86_64")
    ctx.report.append("staging installation: %.1f s power-on to \"Software installed.\"" %
                      (vm.console.time_of("Software installed.") - vm.started))


def fat_without_script(ctx):
    """A whole-drive FAT file system without autorun.scr."""
    disk = blank_disk(os.path.join(ctx.work, "other.img"), 64 << 20)
    subprocess.run(["mkfs.vfat", disk], check=True, stdout=subprocess.DEVNULL)
    note = os.path.join(ctx.work, "note.txt")
    with open(note, "wb") as f:
        f.write(b"nothing to install here\n")
    subprocess.run(["mcopy", "-i", disk, note, "::note.txt"], check=True)
    return disk


@local_scenario
def staging_markers(ctx):
    """The first drive holds FAT without autorun.scr: it is mounted, found
    wanting and passed over (byte-identical). The second carries CHOOSE, VM
    and an empty script: the menu, the marker, an empty /rw/autorun.scr,
    no mbr needed. Then a staging area whose mbr is gone fails before the
    drive is touched."""
    packages = ctx.packages()
    other = fat_without_script(ctx)
    other_before = digest(other)
    disk = make_staging(ctx, "choose", [packages[k].path for k in ("base", "routing", "firewall")],
                        options=["--choose", "--vm"])
    with staging_machine(ctx, [other, disk], "choose") as vm:
        menu_of(vm)
        press(vm, "n", "demo-routing (depends on quorvant-base):")
        press(vm, " ", "[X] quorvant-base")
        vm.console.send("i")
        screen = vm.console.expect("\r\nSoftware installed.\r\n", timeout=240)
        assert "installed demo-firewall" not in screen, screen
        assert vm.wait_exit(60) == 0
    assert digest(other) == other_before, "the drive without autorun.scr was changed"
    part = DataPartition(disk)
    part.check()
    assert part.read("/rw/autorun.scr") == b""
    assert part.read("/rw/ENABLE_X86_64") == b""
    assert part.read("/etc/routing.conf") == b"routes\n"
    assert not part.exists("/etc/firewall.conf")

    broken = make_staging(ctx, "no-mbr", [packages["base"].path])
    subprocess.run(["mdel", "-i", broken, "::mbr"], check=True)
    before = digest(broken)
    with staging_machine(ctx, [broken], "no-mbr") as vm:
        vm.console.expect("\r\nFATAL ERROR: Couldn't open mbr file\r\n", timeout=180)
        expect_reboot_after_enter(vm)
    assert digest(broken) == before, "a staging area without mbr was changed"
