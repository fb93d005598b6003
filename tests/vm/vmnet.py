"""The rig's LAN: a network namespace of its own with a bridge, one tap
device per machine, and install-server on the bridge, all inside it.

    with Lan() as lan:
        server = lan.start_server(build_dir, ["--drivers", drivers, "--packages", base], log_path)
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac="02:1A:2B:3C:4D:5E") as vm:
            watch = lan.watch(vm.tap)
            ...

Nothing is ever made in the host's own network namespace: every device is
created inside the LAN's namespace, and deleting the namespace on exit takes
them all. Namespaces are named qvvm<PID>-<N> after the process that made
them; a new LAN first deletes those whose process is gone (a run that was
killed). Every process a LAN starts (install-server, frame watchers; the
rig's QEMU through Machine) is its own Popen child, ended by its pid, and
dies with the test process (PR_SET_PDEATHSIG, through setpriv) when that is
killed outright.
"""

import collections
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

PREFIX = "qvvm"
# A LAN's own name, or one a test derives from it ("qvvm<PID>-<N>-client").
_NAME = re.compile(r"^%s(\d+)-(\d+)(-[a-z]+)?$" % PREFIX)
_counter = itertools.count()
_swept = False
# The installation server's card on the LAN: the bridge itself, with a fixed
# hardware address (a bridge otherwise takes the lowest of its ports').
SERVER_ADDRESS = "02:00:00:00:0A:01"


class LanFailure(AssertionError):
    pass


def start_child(argv, stdout, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL):
    """A Popen child that dies with this process: setpriv asks for SIGKILL
    when its parent goes and executes the program in its place (the same
    process, so the pid is the program's), and no QEMU or server outlives a
    killed run. (Not preexec_fn: that is unsafe once threads run.)"""
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + list(argv), stdin=stdin, stdout=stdout,
                            stderr=stderr)


def end_child(process, grace=2.0):
    """Ends a child this process started, by its pid: SIGTERM, then SIGKILL."""
    if process.poll() is not None:
        return process.returncode
    os.kill(process.pid, signal.SIGTERM)
    try:
        return process.wait(grace)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        return process.wait()


def _namespaces():
    try:
        return os.listdir("/run/netns")
    except FileNotFoundError:
        return []


def sweep_stale():
    """Deletes the rig's namespaces whose creating process is gone."""
    for name in _namespaces():
        m = _NAME.match(name)
        if not m:
            continue
        try:
            os.kill(int(m.group(1)), 0)
        except ProcessLookupError:
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        except PermissionError:
            pass


class Lan:
    """A network namespace with the bridge br0 (up, IPv6 off) and taps on it."""

    def __init__(self):
        global _swept
        if not _swept:
            sweep_stale()
            _swept = True
        self.name = "%s%d-%d" % (PREFIX, os.getpid(), next(_counter))
        self._children = []
        self._taps = 0
        self._added = False
        if self.name in _namespaces():
            raise LanFailure("namespace %s exists already" % self.name)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self._added = True
        try:
            self.run("ip", "link", "set", "lo", "up")
            # Set before br0 exists, so the bridge and every tap start without
            # IPv6 and nothing but the machines' own datagrams is on the wire.
            self.run("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
            self.run("ip", "link", "add", "br0", "address", SERVER_ADDRESS, "type", "bridge")
            self.run("ip", "link", "set", "br0", "up")
        except BaseException:
            self.close()
            raise

    def run(self, *argv, capture=False):
        """A command inside the namespace; its output when capture."""
        done = subprocess.run(["ip", "netns", "exec", self.name] + list(argv), check=True,
                              stdout=subprocess.PIPE if capture else None)
        return done.stdout.decode() if capture else None

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def add_tap(self):
        """A new tap device on br0 (up; without carrier until QEMU opens it)."""
        tap = "tap%d" % self._taps
        self._taps += 1
        self.run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        self.run("ip", "link", "set", tap, "master", "br0")
        self.run("ip", "link", "set", tap, "up")
        return tap

    def counter(self, device, name):
        """A statistics counter of a device, e.g. ("tap0", "rx_packets")."""
        return int(self.run("cat", "/sys/class/net/%s/statistics/%s" % (device, name), capture=True))

    def start(self, argv, log_path):
        """A program in the namespace, output to log_path; ended on close."""
        log = open(log_path, "wb")
        try:
            process = start_child(self.exec_prefix() + list(argv), stdout=log)
        finally:
            log.close()
        self._children.append(process)
        return process

    def start_server(self, build_dir, options, log_path, interface="br0"):
        return InstallServer(self, build_dir, options, log_path, interface)

    def watch(self, device):
        return FrameWatch(self, device)

    def close(self):
        for process in self._children:
            end_child(process)
        self._children = []
        if self._added:
            subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)
            self._added = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class InstallServer:
    """install-server on the LAN with JSON log lines in log_path."""

    def __init__(self, lan, build_dir, options, log_path, interface):
        self.log_path = log_path
        binary = os.path.join(build_dir, "tools/install-server/install-server")
        self.process = lan.start([binary, "--interface", interface, "--log-format", "json"] + list(options), log_path)

    def events(self, kind=None, machine=None):
        """The log's events so far (dicts), filtered by event and machine."""
        out = []
        with open(self.log_path, "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if (kind is None or e.get("event") == kind) and \
                        (machine is None or e.get("machine", "").lower() == machine.lower()):
                    out.append(e)
        return out

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_event(self, kind, machine=None, timeout=60, count=1):
        deadline = time.monotonic() + timeout
        while True:
            found = self.events(kind, machine)
            if len(found) >= count:
                return found[count - 1]
            if self.process.poll() is not None or time.monotonic() > deadline:
                why = "the server ended (%s)" % self.process.returncode if self.process.poll() is not None \
                    else "%ds passed" % timeout
                raise LanFailure("waiting for the server's %r event, %s; its log:\n%s" % (kind, why, self.log_text()))
            time.sleep(0.05)

    def wait(self, timeout=30):
        """Waits for the server to end by itself (--once); its status."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            end_child(self.process)
            raise LanFailure("install-server did not end within %ds; its log:\n%s" % (timeout, self.log_text()))

    def kill(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()


Datagram = collections.namedtuple("Datagram", "time direction sender tag seq")


class FrameWatch:
    """Every installation-protocol datagram (UDP port 5000) that crosses a
    device of the LAN, with its time and direction, read by a packet socket
    inside the namespace (this file run as a program there)."""

    def __init__(self, lan, device):
        self._lines = []
        self._lock = threading.Lock()
        self.process = start_child(lan.exec_prefix() + [sys.executable, "-u", os.path.abspath(__file__),
                                                        "--watch", device],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        lan._children.append(self.process)
        ready = self.process.stdout.readline()
        if not ready.startswith(b"watching"):
            raise LanFailure("the frame watch on %s did not start" % device)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            fields = line.decode().split()
            with self._lock:
                self._lines.append(Datagram(float(fields[0]), fields[1], fields[2], fields[3], int(fields[4])))

    def datagrams(self, direction=None, tag=None, since=0.0):
        """The datagrams so far; direction "in" are those the device
        received (from the machine on a tap), "out" those it sent."""
        with self._lock:
            return [d for d in self._lines if (direction is None or d.direction == direction) and
                    (tag is None or d.tag == tag) and d.time >= since]


def _watch(device):
    # Inside the namespace: one line per UDP datagram to or from port 5000.
    import socket
    import struct
    ETH_P_ALL = 0x0003
    PACKET_OUTGOING = 4
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((device, 0))
    print("watching", device, flush=True)
    while True:
        frame, address = s.recvfrom(65535)
        now = time.monotonic()
        if len(frame) < 14 + 20 + 8 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0f) * 4
        fragment = struct.unpack("!H", ip[6:8])[0] & 0x1fff
        if ip[9] != 17 or fragment != 0:
            continue
        udp = ip[header:]
        if struct.unpack("!H", udp[2:4])[0] != 5000:
            continue
        packet = udp[8:]
        if len(packet) < 20:
            continue
        # The protocol's header: sender, receiver, reserved, body length,
        # sequence number (little-endian), acknowledgement; then the body.
        seq = struct.unpack("<H", packet[16:18])[0]
        tag = "".join(chr(c) if 0x21 <= c < 0x7f else "?" for c in packet[20:24]) or "-"
        sender = ":".join("%02X" % b for b in frame[6:12])
        direction = "out" if address[2] == PACKET_OUTGOING else "in"
        print("%.6f %s %s %s %d" % (now, direction, sender, tag, seq), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--watch":
        _watch(sys.argv[2])
