"""The rig's LAN: a network namespace of its own with a bridge, one tap
device per machine, and install-server on the bridge, all inside it.

    with Lan() as lan:
        server = lan.start_server(build_dir, ["--drivers", drivers, "--packages", base], log_path)
        with Machine(kernel, initrd, disks=[(disk, "sata")], lan=lan, mac="02:1A:2B:3C:4D:5E") as vm:
            watch = lan.watch(vm.tap)
            ...

A LAN made with a Link puts a faulty wire between each machine and the
bridge (see Link): frames lost or doubled at random, held back, or all
dropped while the link is cut.

Nothing is ever made in the host's own network namespace: every device is
created inside the LAN's namespace, and deleting the namespace on exit takes
them all (nftables tables too: they belong to the namespace). Namespaces are named qvvm<PID>-<N> after the process that made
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
    """A network namespace with the bridge br0 (up, IPv6 off) and taps on it;
    with link, each tap reaches br0 through that Link instead."""

    def __init__(self, link=None):
        global _swept
        if not _swept:
            sweep_stale()
            _swept = True
        self.name = "%s%d-%d" % (PREFIX, os.getpid(), next(_counter))
        self._children = []
        self._taps = 0
        self._added = False
        self.link = link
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
            if link:
                link.join(self)
        except BaseException:
            self.close()
            raise

    def run(self, *argv, capture=False, input=None):
        """A command inside the namespace (input: bytes for its standard
        input); its output when capture."""
        done = subprocess.run(["ip", "netns", "exec", self.name] + list(argv), check=True, input=input,
                              stdout=subprocess.PIPE if capture else None)
        return done.stdout.decode() if capture else None

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def add_tap(self):
        """A new tap device on br0, or on the LAN's link (up; without carrier
        until QEMU opens it)."""
        tap = "tap%d" % self._taps
        self._taps += 1
        self.run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        if self.link:
            self.link.attach(self, tap)
        else:
            self.run("ip", "link", "set", tap, "master", "br0")
        self.run("ip", "link", "set", tap, "up")
        return tap

    def counter(self, device, name):
        """A statistics counter of a device, e.g. ("tap0", "rx_packets")."""
        return int(self.run("cat", "/sys/class/net/%s/statistics/%s" % (device, name), capture=True))

    def start(self, argv, log_path, console=False):
        """A program in the namespace, output to log_path; ended on close.
        With console its standard input is a pipe held open until then (for
        programs that read commands there and stop at its end)."""
        log = open(log_path, "wb")
        try:
            process = start_child(self.exec_prefix() + list(argv), stdout=log,
                                  stdin=subprocess.PIPE if console else subprocess.DEVNULL)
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
            if process.stdin:
                process.stdin.close()
        self._children = []
        if self._added:
            subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)
            self._added = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Link:
    """The wire between each machine and the bridge, with faults on it. A
    machine's tap is not on br0 itself: nftables rules on the ingress of the
    tap and of a far device that is on br0 (netdev family, in the LAN's
    namespace) forward what comes in on one out of the other, and on the
    way lose and double frames at random, each frame on its own (a datagram
    of three IP fragments is lost when any one of them is; a doubled
    fragment is only one more copy for the reassembly), or drop every
    frame while the link is cut. The far device is one end of a veth pair
    whose other end is on br0; with delay, it is a tap of a vde_switch that
    wirefilter joins to a second switch whose tap is on br0, and wirefilter
    holds each frame back by the delay it is given (its management socket
    changes it while machines run).

    A FrameWatch on the machine's tap sees every frame the machine sent
    ("in", before any fault) and every frame that reached it ("out").

        link = Link(workdir, delay=True)
        with Lan(link) as lan:
            ...
            link.set(loss=10, duplicate=5)
            link.set_delay("50+20")     # wirefilter's form: 50 ms, +-20 ms
            link.cut(); ...; link.restore()
    """

    TABLE = "qvlink"

    def __init__(self, workdir, delay=False):
        self.workdir = workdir
        self.delay = delay
        self.loss = 0
        self.duplicate = 0
        self.down = False
        self.holds = []  # body prefixes whose frames toward the machines are lost
        self._lan = None
        self._ports = []  # (machine's tap, far device)
        self._filters = []  # wirefilter management sockets

    def join(self, lan):
        self._lan = lan

    def attach(self, lan, tap):
        n = len(self._ports)
        if self.delay:
            near, far = "lkw%d" % n, "lkv%d" % n
            for device in (near, far):
                lan.run("ip", "tuntap", "add", "dev", device, "mode", "tap")
                lan.run("ip", "link", "set", device, "up")
            lan.run("ip", "link", "set", far, "master", "br0")
            switches = []
            for device in (near, far):
                directory = os.path.join(self.workdir, "vde-" + device)
                lan.start(["vde_switch", "--hub", "--sock", directory, "--tap", device],
                          directory + ".log", console=True)
                switches.append(directory)
            for directory in switches:
                _wait_for(os.path.join(directory, "ctl"), "vde_switch's socket " + directory)
            management = os.path.join(self.workdir, "wirefilter-%d" % n)
            # Without FIFO order: a frame held back longer than the next one
            # arrives after it, as over a jittery path.
            lan.start(["wirefilter", "--vde-plug", "%s:%s" % tuple(switches), "--mgmt", management, "--nofifo"],
                      management + ".log", console=True)
            _wait_for(management, "wirefilter's management socket")
            self._filters.append(management)
        else:
            near, far = "lkb%d" % n, "lka%d" % n
            lan.run("ip", "link", "add", near, "type", "veth", "peer", "name", far)
            lan.run("ip", "link", "set", far, "master", "br0")
            for device in (near, far):
                lan.run("ip", "link", "set", device, "up")
        self._ports.append((tap, near))
        self._load()

    def set(self, loss=None, duplicate=None):
        """Percentages of the frames lost and doubled, each way."""
        if loss is not None:
            self.loss = loss
        if duplicate is not None:
            self.duplicate = duplicate
        self._load()

    def cut(self):
        self.down = True
        self._load()

    def restore(self):
        """The link back whole: neither cut nor holding anything."""
        self.down = False
        self.holds = []
        self._load()

    def hold(self, prefix):
        """Loses every frame toward the machines that carries a datagram
        whose protocol body begins with prefix (at most 16 bytes): that
        answer and all its copies, so that a fault can begin at an exact
        point of a conversation (see held)."""
        if not 0 < len(prefix) <= 16:
            raise LanFailure("a prefix of 1 to 16 bytes, not %d" % len(prefix))
        self.holds.append(bytes(prefix))
        self._load()

    def held(self):
        """How many frames the holds have taken."""
        return sum(n for key, n in self.counters().items() if key.endswith(" held"))

    def set_delay(self, value):
        """wirefilter's delay each way, in its own form: "50+20" is 50 ms
        give or take up to 20 ms, "0" none."""
        for management in self._filters:
            answer = _wirefilter_command(management, "delay %s" % value)
            if "1000" not in answer:
                raise LanFailure("wirefilter refused delay %s: %r" % (value, answer))

    def counters(self):
        """Frames each rule took since the rules were last loaded, by
        direction and rule: {"from_tap0 lost": 12, ...}."""
        listing = self._lan.run("nft", "list", "table", "netdev", self.TABLE, capture=True)
        counts, chain = {}, None
        for line in listing.splitlines():
            m = re.match(r"\s*chain (\S+) \{", line)
            if m:
                chain = m.group(1)
            m = re.search(r"counter packets (\d+) .*comment \"(\w+)\"", line)
            if m and chain:
                counts["%s %s" % (chain, m.group(2))] = int(m.group(1))
        return counts

    def _load(self):
        # One transaction: the table replaced whole, so that no frame sees
        # half the rules.
        chains = []
        for tap, near in self._ports:
            for name, device, out in (("from_" + tap, tap, near), ("to_" + tap, near, tap)):
                rules = []
                if self.down:
                    rules.append("counter drop comment \"cut\"")
                for prefix in self.holds if name.startswith("to_") else ():
                    # The body follows the UDP header (8 bytes) and the
                    # protocol's header (20); only a datagram's first
                    # fragment has them.
                    rules.append('udp sport 5000 @th,224,%d 0x%s counter drop comment "held"'
                                 % (8 * len(prefix), prefix.hex()))
                if self.loss:
                    rules.append('numgen random mod 100 < %d counter drop comment "lost"' % self.loss)
                if self.duplicate:
                    rules.append('numgen random mod 100 < %d counter dup to "%s" comment "doubled"'
                                 % (self.duplicate, out))
                rules.append('counter fwd to "%s" comment "passed"' % out)
                chains.append('  chain %s {\n    type filter hook ingress device "%s" priority 0;\n    %s\n  }'
                              % (name, device, "\n    ".join(rules)))
        script = "table netdev %s\ndelete table netdev %s\ntable netdev %s {\n%s\n}\n" % (
            self.TABLE, self.TABLE, self.TABLE, "\n".join(chains))
        self._lan.run("nft", "-f", "-", input=script.encode())


def _wait_for(path, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise LanFailure("%s did not appear" % what)
        time.sleep(0.05)


def _wirefilter_command(path, command):
    """One command on wirefilter's management socket; its answer (ending
    in a status line: 1000 for success)."""
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(path)
    try:
        out = b""
        while not out.endswith(b"$ "):  # the banner and the prompt
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.sendall(command.encode() + b"\n")
        out = b""
        while not re.search(rb"(^|\n)\d{4} [^\n]*\n", out):
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        return out.decode("utf-8", "replace")
    finally:
        s.close()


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
