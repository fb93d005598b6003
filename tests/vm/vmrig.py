"""The VM rig: boots an installation image in QEMU and drives its serial
console the way a technician at the machine would.

    from vmrig import Machine
    with Machine(kernel, initrd, disks=[("disk.img", "sata")]) as vm:
        vm.console.expect("Press ENTER to reboot")
        vm.console.send("\\r")
        assert vm.wait_exit(60) == 0

QEMU runs with -accel tcg (never KVM), -no-reboot (a restart request ends
QEMU) and -nographic; the first serial port is a Unix socket this module
reads, and the monitor is a second socket (Machine.monitor) for reading the
text screen or other state. Every wait has a time-out that fails with the
last screen shown.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


class RigFailure(AssertionError):
    pass


class Console:
    """The serial console: everything the machine printed, and typing."""

    def __init__(self, sock):
        self._sock = sock
        self._lock = threading.Lock()
        self._data = bytearray()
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


class Machine:
    """One QEMU machine. disks: (image path, "sata" or "ide") pairs; cdrom:
    an ISO image; nic: None for no network card, or QEMU -nic/-netdev
    arguments as a list; append: further kernel command-line text."""

    def __init__(self, kernel, initrd, append="", disks=(), cdrom=None, nic=None, memory=512,
                 extra_args=(), workdir=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="qvvm.")
        self._own_workdir = workdir is None
        serial = os.path.join(self.workdir, "serial.sock")
        self.monitor_path = os.path.join(self.workdir, "monitor.sock")
        args = [
            "qemu-system-x86_64", "-accel", "tcg", "-no-reboot", "-nographic", "-m", str(memory),
            "-kernel", kernel, "-initrd", initrd,
            "-append", ("console=ttyS0 loglevel=1 panic=1 " + append).strip(),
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
        args += nic if nic else ["-nic", "none"]
        args += list(extra_args)
        self.args = args
        self._log = open(os.path.join(self.workdir, "qemu.log"), "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        self.console = Console(self._connect(serial))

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
        with open(os.path.join(self.workdir, "qemu.log"), "rb") as f:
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
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._log.close()
        with open(os.path.join(self.workdir, "console.log"), "w", newline="") as f:
            f.write(self.console.transcript)
        if self._own_workdir and exc[0] is None:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return False
