"""The VM rig: boots an installation image in QEMU and drives its serial
console the way a technician at the machine would.

    from vmrig import Machine
    with Machine(kernel, initrd, disks=[("disk.img", "sata")]) as vm:
        vm.console.expect("Press ENTER to reboot")
        vm.console.send("\\r")
        assert vm.wait_exit(60) == 0

    # The installed disk alone, booted by the BIOS:
    with Machine(None, None, disks=[("disk.img", "sata")]) as vm:
        vm.console.expect("Quorvant router ready", timeout=120)

QEMU runs with -accel tcg (never KVM), -no-reboot (a restart request ends
QEMU) and -nographic; the first serial port is a Unix socket this module
reads, and the monitor is a second socket (Machine.monitor) for reading the
text screen or other state. Every wait has a time-out that fails with the
last screen shown.

A machine with a network card runs only on a LAN (vmnet.Lan): QEMU is then
started inside the LAN's network namespace with a tap device of its own, so
no packet of it ever reaches the host's network. A floppy image (made by
floppy_image, with mtools: nothing is mounted on the host) is the first
floppy drive.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from vmnet import end_child, start_child


class RigFailure(AssertionError):
    pass


class Console:
    """The serial console: everything the machine printed, and typing."""

    def __init__(self, sock):
        self._sock = sock
        self._lock = threading.Lock()
        self._data = bytearray()
        # (end offset, monotonic time) of every chunk, for phase times.
        self._arrivals = []
        self._seen = 0
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = self._sock.recv(4096)
            except OSError:
                chunk = b""
            with self._lock:
                if not chunk:
                    self._closed = True
                    return
                self._data += chunk
                self._arrivals.append((len(self._data), time.monotonic()))

    @property
    def transcript(self):
        with self._lock:
            return self._data.decode("utf-8", "replace")

    def last_screen(self, size=2000):
        return self.transcript[-size:]

    def expect(self, text, timeout=60):
        """Waits until text appears after what was matched before; returns
        the output up to and including it."""
        deadline = time.monotonic() + timeout
        needle = text.encode()
        while True:
            with self._lock:
                at = self._data.find(needle, self._seen)
                if at >= 0:
                    start, self._seen = self._seen, at + len(needle)
                    return self._data[start:self._seen].decode("utf-8", "replace")
                closed = self._closed
            if closed or time.monotonic() > deadline:
                why = "the console closed" if closed else "%ds passed" % timeout
                raise RigFailure("waiting for %r, %s; last screen:\n%s" % (text, why, self.last_screen()))
            time.sleep(0.05)

    def time_of(self, text, after=""):
        """When the first appearance of text (after the first appearance of
        after, when given) had arrived whole: a monotonic time, or None."""
        with self._lock:
            start = 0
            if after:
                at = self._data.find(after.encode())
                if at < 0:
                    return None
                start = at + len(after)
            at = self._data.find(text.encode(), start)
            if at < 0:
                return None
            end = at + len(text.encode())
            for offset, moment in self._arrivals:
                if offset >= end:
                    return moment
        return None

    def absent(self, text, after=""):
        """True when text does not appear in what was printed (after the
        first appearance of after, when given)."""
        t = self.transcript
        if after:
            at = t.find(after)
            t = t[at + len(after):] if at >= 0 else ""
        return text not in t

    def send(self, keys):
        """Types keys; "\\r" is ENTER."""
        for ch in keys.encode():
            self._sock.sendall(bytes([ch]))
            time.sleep(0.02)


def floppy_image(path, files):
    """A 1.44 MB FAT floppy image holding files {name: bytes}, made with
    mtools into a plain file."""
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["mformat", "-C", "-f", "1440", "-i", path, "::"], check=True)
    for name, data in files.items():
        source = path + ".part"
        with open(source, "wb") as f:
            f.write(data)
        subprocess.run(["mcopy", "-i", path, source, "::" + name], check=True)
        os.unlink(source)
    return path


class Machine:
    """One QEMU machine. kernel and initrd: the images it boots directly;
    with kernel None it boots from its CD-ROM when it has one, else from its
    first disk, under SeaBIOS, as a real machine would (the installed
    system's own boot program and loader).
    disks: (image path, "sata" or "ide") pairs; cdrom:
    an ISO image; floppy: a floppy image; lan and mac: an e1000 card with
    that hardware address on a new tap of the LAN (QEMU then runs in the
    LAN's namespace); without them the machine has no network card. append:
    further kernel command-line text. The name tells machines apart in
    their work directory's logs."""

    def __init__(self, kernel, initrd, append="", disks=(), cdrom=None, lan=None, mac=None, floppy=None,
                 memory=512, extra_args=(), workdir=None, name="machine"):
        if (lan is None) != (mac is None):
            raise RigFailure("a network card needs both a LAN and a hardware address")
        if any(a in ("-nic", "-netdev", "-net") for a in extra_args):
            raise RigFailure("network cards come only from lan= and mac=, inside the LAN's namespace")
        self.workdir = workdir or tempfile.mkdtemp(prefix="qvvm.")
        self.name = name
        self.tap = None
        self._own_workdir = workdir is None
        serial = os.path.join(self.workdir, name + ".serial.sock")
        self.monitor_path = os.path.join(self.workdir, name + ".monitor.sock")
        args = ["qemu-system-x86_64", "-accel", "tcg", "-no-reboot", "-nographic", "-m", str(memory)]
        if kernel is not None:
            args += ["-kernel", kernel, "-initrd", initrd,
                     "-append", ("console=ttyS0 loglevel=1 panic=1 " + append).strip()]
        elif initrd is not None or append:
            raise RigFailure("a machine that boots from its disk takes no initrd and no kernel command line")
        elif cdrom:
            # The BIOS boots the CD (El Torito), as an installation CD is booted.
            args += ["-boot", "d"]
        else:
            # The BIOS boots the first disk: its master boot record and what that loads.
            args += ["-boot", "c"]
        args += [
            "-chardev", "socket,id=console,path=%s,server=on,wait=on" % serial,
            "-serial", "chardev:console",
            "-monitor", "unix:%s,server=on,wait=off" % self.monitor_path,
        ]
        sata = [d for d in disks if d[1] == "sata"]
        if sata:
            args += ["-device", "ahci,id=ahci"]
        for n, (path, bus) in enumerate(disks):
            if bus == "sata":
                args += ["-drive", "if=none,id=disk%d,file=%s,format=raw" % (n, path),
                         "-device", "ide-hd,drive=disk%d,bus=ahci.%d" % (n, sata.index((path, bus)))]
            else:
                args += ["-drive", "if=ide,index=%d,file=%s,format=raw,media=disk" % (n, path)]
        if cdrom:
            args += ["-drive", "if=ide,index=2,file=%s,format=raw,media=cdrom,readonly=on" % cdrom]
        if floppy:
            args += ["-drive", "file=%s,if=floppy,format=raw" % floppy]
        if lan:
            self.tap = lan.add_tap()
            args += ["-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % self.tap,
                     # No option ROM (the kernel is booted directly: iPXE's prompt
                     # only costs time), and the link up at once: QEMU's emulated
                     # autonegotiation only swallows the first two seconds of datagrams.
                     "-device", "e1000,netdev=n0,mac=%s,romfile=,autonegotiation=off" % mac]
            args = lan.exec_prefix() + args
        else:
            args += ["-nic", "none"]
        args += list(extra_args)
        self.args = args
        self._log = open(os.path.join(self.workdir, name + ".qemu.log"), "wb")
        self.started = time.monotonic()
        self.process = start_child(args, stdout=self._log)
        try:
            self.console = Console(self._connect(serial))
        except BaseException:
            self.stop()
            self._log.close()
            raise

    def _connect(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RigFailure("QEMU ended at once: %s" % self.qemu_log())
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise RigFailure("QEMU's serial socket did not appear: %s" % self.qemu_log())
                time.sleep(0.05)

    def qemu_log(self):
        self._log.flush()
        with open(os.path.join(self.workdir, self.name + ".qemu.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def monitor(self, command, timeout=10):
        """One human-monitor command; returns its answer."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.monitor_path)
        s.settimeout(timeout)
        out = b""
        while b"(qemu)" not in out:
            out += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        out = b""
        while out.count(b"(qemu)") < 1:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.close()
        return out.decode("utf-8", "replace")

    def wait_exit(self, timeout=60):
        """Waits for QEMU to end (a restart request under -no-reboot);
        returns its exit status."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise RigFailure("the machine did not stop within %ds; last screen:\n%s"
                             % (timeout, self.console.last_screen()))
        if "Kernel panic" in self.console.transcript:
            raise RigFailure("the kernel panicked; last screen:\n%s" % self.console.last_screen())
        return status

    def stop(self):
        end_child(self.process, grace=0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._log.close()
        with open(os.path.join(self.workdir, self.name + ".console.log"), "w", newline="") as f:
            f.write(self.console.transcript)
        if self._own_workdir and exc[0] is None:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return False
