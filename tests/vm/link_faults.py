"""Faults on the link between an installing machine and install-server, not
in the server: frames lost and doubled by nftables rules in the LAN's
namespace, frames held back by wirefilter between two vde_switches, the
link cut for a while, the server killed and started again. Each ends one
of two ways: the installation completes with every file intact after the
fault, or the machine prints the failure message of the step it was in
and waits for ENTER; never a hang without a message, and never a package
on the disk that did not arrive whole (the data partition passes e2fsck
and holds exactly the packages that arrived).

The faults begin once the drivers package is in (the server logs its
"file-done"): the search, the offer, "STRT", the files and the farewell
run through them. The 2.7 MB drivers package through 30% loss or 50 ms of
delay alone would take a minute; bench/run-link-faults sets
QV_LINK_FAULTS_FROM_START=1 for the long variants, and
QV_LINK_OUTAGE_SECONDS for the length of the cut (8 here: a "RETR" gives
up after 6 s, so any longer outage ends the same way).

The server runs without --once: it stops answering a few seconds after
its last machine, and under heavy loss the last "TERM" can be lost in
those seconds. The LAN ends it.

scenarios.py registers LINK_SCENARIOS with the others.
"""

import contextlib
import json
import os
import subprocess
import time

from quorvant_install import DataPartition, blank_disk, expect_reboot_after_enter
from vmnet import Lan, LanFailure, Link
from vmrig import Machine

LINK_SCENARIOS = {}

FROM_START = os.environ.get("QV_LINK_FAULTS_FROM_START") == "1"
OUTAGE_SECONDS = float(os.environ.get("QV_LINK_OUTAGE_SECONDS", "8"))
DRIVERS_FILE = "quorvant-drivers-1.0.lpk"
BAD_CONNECTION = "\r\nFATAL ERROR: bad network connection\r\n"
REFUSED = "\r\nFATAL ERROR: server refused to install\r\n"


def link_scenario(function):
    LINK_SCENARIOS[function.__name__] = function
    return function


def network():
    """The network scenarios' helpers in scenarios.py, which registers these
    scenarios and so cannot be imported before they are defined."""
    import scenarios
    return scenarios


class Installation:
    """One machine installing base and routing from install-server on a LAN
    (with link, through it), its tap watched. Used in a with block."""

    def __init__(self, ctx, link=None):
        net = network()
        self.ctx, self.net, self.link = ctx, net, link
        self.mac = net.MAC_A
        packages = ctx.packages()
        self.base, self.routing = packages["base"], packages["routing"]
        self.kernel, self.initrd = ctx.net_image()
        self.disk = blank_disk(os.path.join(ctx.work, "disk.img"))
        self.servers = []
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        try:
            self.lan = self._stack.enter_context(Lan(self.link))
            self.start_server()
            self.vm = self._stack.enter_context(Machine(self.kernel, self.initrd, disks=[(self.disk, "sata")],
                                                        lan=self.lan, mac=self.mac, workdir=self.ctx.work))
            self.watch = self.lan.watch(self.vm.tap)
        except BaseException:
            self._stack.close()
            raise
        return self

    def __exit__(self, *exc):
        return self._stack.__exit__(*exc)

    @property
    def server(self):
        return self.servers[-1]

    def start_server(self):
        options = self.net.server_options(self.ctx, "--packages", self.base.path, self.routing.path)
        log = os.path.join(self.ctx.work, "server%d.log" % (len(self.servers) + 1))
        self.servers.append(self.lan.start_server(self.ctx.build_dir, options, log))

    def restart_server(self):
        """Kills the server (SIGKILL: nothing it could send on its way out)
        and starts a new one, which knows nothing of the machine."""
        self.server.kill()
        killed = time.monotonic()
        self.start_server()
        return killed

    def wait_file_event(self, kind, name, timeout=180):
        """Waits for the server's event about the file; the time it was
        seen. The server's log is polled every 50 ms."""
        deadline = time.monotonic() + timeout
        while not any(e.get("name") == name for e in self.server.events(kind, self.mac)):
            if self.server.process.poll() is not None or time.monotonic() > deadline:
                raise LanFailure("no %s event for %s; the server's log:\n%s" % (kind, name, self.server.log_text()))
            if self.vm.process.poll() is not None:
                raise LanFailure("the machine stopped; last screen:\n%s" % self.vm.console.last_screen())
            time.sleep(0.05)
        return time.monotonic()

    def faults_begin(self, apply):
        """apply() now when the faults run from the start, else once the
        drivers package is in."""
        if not FROM_START:
            self.wait_file_event("file-done", DRIVERS_FILE)
        apply()

    def events_of(self, server, kind, name):
        return [e for e in server.events(kind, self.mac) if e.get("name") == name]

    def check_failed(self, installed, message):
        """After the failure message: ENTER restarts; the data partition,
        its journal replayed, is clean and holds exactly the packages
        installed, each whole, and nothing of the others (not even their
        staged files). The machine restarts without unmounting or syncing,
        so what its journal holds then is what the disk keeps: ENTER comes
        SETTLE_SECONDS after the message, two commit intervals of the
        journal (5 s) and some, so that everything done by then counts."""
        failed = self.vm.console.time_of(message)
        time.sleep(max(0.0, failed + SETTLE_SECONDS - time.monotonic()))
        expect_reboot_after_enter(self.vm)
        assert self.vm.console.absent("Software installed."), self.vm.console.last_screen()
        disk = replayed_copy(self.disk)
        absent = [p for p in (self.base, self.routing) if p not in installed]
        if installed:
            return self.net.check_installed(disk, installed, absent=absent)
        part = DataPartition(disk)
        part.check()
        assert not part.names("/var/pdb"), "recorded: %r" % part.names("/var/pdb")
        for p in absent:
            for path in p.files:
                assert not part.exists("/" + path), "%s of %s is on the disk" % (path, p.label)
        # What disk preparation made, and nothing else: no staged file, no
        # copy of the package.
        assert part.names("/") == ["boot", "lost+found", "lume", "rw", "var"], part.names("/")
        return part

    def check_completed(self):
        self.vm.console.expect("\r\nSoftware installed.\r\nPress ENTER to reboot\r\n", timeout=120)
        self.net.expect_restart(self.vm)
        self.ctx.report.append("machine: %.1f s from power-on to its restart" % (time.monotonic() - self.vm.started))
        part = self.net.check_installed(self.disk, [self.base, self.routing])
        self.net.check_post_installation(part)
        assert len(self.net.finished(self.server, self.mac)) == 1, self.server.log_text()
        return part

    def retransmissions(self):
        """Requests of the installation's conversation (after the last
        "DSCV") that the machine sent again, and its replies that reached
        the machine more than once (the same seq): requests, again,
        replies, twice."""
        search = self.watch.datagrams("in", "DSCV")
        since = search[-1].time if search else 0.0
        requests = [d.seq for d in self.watch.datagrams("in", since=since) if d.tag != "DSCV"]
        replies = [d.seq for d in self.watch.datagrams("out", since=since)]
        return len(requests), len(requests) - len(set(requests)), len(replies), len(replies) - len(set(replies))

    def file_phase(self):
        """Seconds from the first "STRT" to the server's "DONE" reaching the
        machine; None when either is missing."""
        start, done = self.watch.datagrams("in", "STRT"), self.watch.datagrams("out", "DONE")
        return done[0].time - start[0].time if start and done else None


SETTLE_SECONDS = 12


def replayed_copy(disk):
    """A copy of the disk image whose data partition has its journal
    replayed, as the next mount would find it (e2fsck -n and debugfs read
    past the journal). Nothing is mounted: the partition is cut out, e2fsck
    replays its journal only, and it goes back into the copy."""
    copy = disk + ".replayed"
    subprocess.run(["cp", "--sparse=always", disk, copy], check=True)
    table = json.loads(subprocess.run(["sfdisk", "--json", copy], check=True,
                                      stdout=subprocess.PIPE).stdout)["partitiontable"]
    start, sectors = table["partitions"][1]["start"], table["partitions"][1]["size"]
    piece = disk + ".data"
    subprocess.run(["dd", "if=" + copy, "of=" + piece, "bs=512", "skip=%d" % start, "count=%d" % sectors,
                    "conv=sparse", "status=none"], check=True)
    done = subprocess.run(["e2fsck", "-y", "-E", "journal_only", piece], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    # 0: nothing to replay; 1: replayed.
    assert done.returncode in (0, 1), "e2fsck -E journal_only: status %d\n%s" % (
        done.returncode, done.stdout.decode("utf-8", "replace"))
    # Every block back, zeros too: the replay may have zeroed some.
    subprocess.run(["dd", "if=" + piece, "of=" + copy, "bs=1M", "oflag=seek_bytes", "seek=%d" % (start * 512),
                    "conv=notrunc", "status=none"], check=True)
    os.unlink(piece)
    return copy


def expect_first(vm, texts, timeout):
    """Waits until one of texts appears after what was matched before;
    returns it (the console has then matched up to it)."""
    deadline = time.monotonic() + timeout
    while True:
        transcript = vm.console.transcript
        found = [(transcript.find(t, vm.console._seen), t) for t in texts]
        found = [(at, t) for at, t in found if at >= 0]
        if found:
            text = min(found)[1]
            vm.console.expect(text)
            return text
        if vm.process.poll() is not None or time.monotonic() > deadline:
            raise LanFailure("waiting for any of %r; last screen:\n%s" % (texts, vm.console.last_screen()))
        time.sleep(0.05)


def expect_until_files(inst):
    """The console up to the start of the files: through the search and
    the disk preparation, or to the refusal of "STRT"."""
    c = inst.vm.console
    c.expect("\r\nWaiting for drivers...\r\n", timeout=120)
    c.expect("Found harddrive as SATA 1\r\n", timeout=240)
    c.expect("Found server at ", timeout=120)
    c.expect("Creating partition...", timeout=60)


def lossy_installation(ctx, loss, duplicate):
    """loss and duplicate percent of the frames each way: the installation
    completes with every file intact. At 30% "STRT" can go unanswered five
    times (a third of requests or answers lost each way, about one in thirty
    installations): then the machine prints the refusal, which counts only
    when the watch saw five "STRT" leave the machine."""
    with Installation(ctx, Link(ctx.work)) as inst:
        inst.faults_begin(lambda: inst.link.set(loss=loss, duplicate=duplicate))
        expect_until_files(inst)
        first = expect_first(inst.vm, [REFUSED, "installed %s\r\n" % inst.base.label], timeout=240)
        if first == REFUSED:
            sent = len(inst.watch.datagrams("in", "STRT"))
            assert sent == 5, "refused after %d STRT datagrams, not 5" % sent
            inst.check_failed([], REFUSED)
            ctx.report.append("outcome: server refused to install (all 5 STRT exchanges lost)")
            return
        inst.vm.console.expect("installed %s\r\n" % inst.routing.label, timeout=240)
        inst.check_completed()
        counters = inst.link.counters()
        sent, again, replies, twice = inst.retransmissions()
    assert again > 0, "no request was sent again: the loss did not happen"
    ctx.report.append("outcome: completed; files phase %.1f s" % inst.file_phase())
    ctx.report.append("installation's conversation: %d requests, %d of them sent again; %d replies (their first "
                      "frames) reached the machine, %d of them more than once" % (sent, again, replies, twice))
    ctx.report.append("frames lost/doubled on the link: " + ", ".join("%s %d" % kv for kv in sorted(counters.items())))


@link_scenario
def network_link_clean(ctx):
    """The link without faults (the rules only forward): the anchor of
    bench/run-link-faults."""
    with Installation(ctx, Link(ctx.work)) as inst:
        expect_until_files(inst)
        inst.check_completed()
    ctx.report.append("outcome: completed; files phase %.1f s" % inst.file_phase())


@link_scenario
def network_link_loss_10(ctx):
    """10% of the frames lost and 10% doubled each way."""
    lossy_installation(ctx, 10, 10)


@link_scenario
def network_link_loss_30(ctx):
    """30% of the frames lost and 10% doubled each way."""
    lossy_installation(ctx, 30, 10)


@link_scenario
def network_link_delay(ctx):
    """Every frame held back 50 ms, give or take 20 ms, each way (out of
    order when its delay is shorter than the one before): a "RETR" waits
    20 ms, so each block is asked for several times and its copies come
    late and often; the installation completes with every file intact.
    "STRT" (one second per attempt) measures the round trip."""
    with Installation(ctx, Link(ctx.work, delay=True)) as inst:
        inst.faults_begin(lambda: inst.link.set_delay("50+20"))
        expect_until_files(inst)
        inst.vm.console.expect("installed %s\r\n" % inst.base.label, timeout=240)
        inst.vm.console.expect("installed %s\r\n" % inst.routing.label, timeout=240)
        inst.check_completed()
        strt = inst.watch.datagrams("in", "STRT")
        answer = [d for d in inst.watch.datagrams("out") if d.time > strt[0].time]
        sent, again, replies, twice = inst.retransmissions()
    round_trip = answer[0].time - strt[0].time
    assert 0.055 < round_trip < 0.2, "round trip of STRT %.3f s" % round_trip
    assert again > 100, "%d requests sent again" % again
    ctx.report.append("outcome: completed; files phase %.1f s, STRT round trip %.0f ms"
                      % (inst.file_phase(), round_trip * 1000))
    ctx.report.append("installation's conversation: %d requests, %d of them sent again; %d replies (their first "
                      "frames) reached the machine, %d of them more than once" % (sent, again, replies, twice))


def started_file(inst, server, name):
    """The server announced the file and sent some of its blocks, but never
    its end."""
    assert inst.events_of(server, "file", name), server.log_text()
    assert not inst.events_of(server, "file-done", name), "the file was whole before the fault:\n" + server.log_text()


# The fault begins where quorvant-base's block HELD_BLOCK (of 4076 bytes,
# the server's default) is on its way to the machine: the link loses that
# answer and its copies, the machine has the blocks before it.
HELD_BLOCK = 40


def hold_block(inst, block=HELD_BLOCK):
    with open(inst.base.path, "rb") as f:
        f.seek(block * 4076)
        inst.link.hold(f.read(16))


def wait_held(inst, timeout=180):
    """Waits until the link has lost the held answer; the time then."""
    deadline = time.monotonic() + timeout
    while not inst.link.held():
        if time.monotonic() > deadline or inst.vm.process.poll() is not None:
            raise LanFailure("nothing held; last screen:\n%s" % inst.vm.console.last_screen())
        time.sleep(0.02)
    return time.monotonic()


@link_scenario
def network_link_down_mid_file(ctx):
    """The link cut in the middle of quorvant-base for OUTAGE_SECONDS, then
    back: the "RETR" in flight gives up after 6 s, the machine prints "bad
    network connection" and waits for ENTER; the package is not on the
    disk. The link coming back changes nothing."""
    with Installation(ctx, Link(ctx.work)) as inst:
        hold_block(inst)
        cut = wait_held(inst)
        inst.link.cut()
        inst.vm.console.expect(BAD_CONNECTION, timeout=OUTAGE_SECONDS + 15)
        failed = inst.vm.console.time_of(BAD_CONNECTION) - cut
        time.sleep(max(0.0, cut + OUTAGE_SECONDS - time.monotonic()))
        inst.link.restore()
        time.sleep(2)
        assert inst.vm.process.poll() is None and inst.vm.console.absent("Rebooting...")
        started_file(inst, inst.server, inst.base.file_name)
        inst.check_failed([], BAD_CONNECTION)
    assert 5.0 < failed < 8.5, "bad network connection %.1f s after the cut" % failed
    ctx.report.append("outcome: bad network connection %.1f s after the cut at block %d of quorvant-base; "
                      "outage %.0f s" % (failed, HELD_BLOCK, OUTAGE_SECONDS))


@link_scenario
def network_server_killed_mid_file(ctx):
    """The server killed in the middle of quorvant-base and started again
    at once: the new server knows nothing of the conversation and answers
    none of its requests, the machine prints "bad network connection"
    about 6 s after the kill and waits for ENTER; nothing of the package is
    on the disk."""
    with Installation(ctx, Link(ctx.work)) as inst:
        hold_block(inst)
        wait_held(inst)
        killed = inst.restart_server()
        inst.link.restore()
        inst.vm.console.expect(BAD_CONNECTION, timeout=30)
        failed = inst.vm.console.time_of(BAD_CONNECTION) - killed
        first, second = inst.servers
        started_file(inst, first, inst.base.file_name)
        inst.check_failed([], BAD_CONNECTION)
        assert not second.events("offer"), second.log_text()
    assert 4.5 < failed < 8.5, "bad network connection %.1f s after the kill" % failed
    ctx.report.append("outcome: bad network connection %.1f s after the kill at block %d of quorvant-base"
                      % (failed, HELD_BLOCK))


@link_scenario
def network_server_killed_between_packages(ctx):
    """The server killed once quorvant-base is whole, its announcement of
    the next file lost on the way, and started again: the "RETR" for the
    next file goes unanswered, the machine prints "bad network connection"
    and waits for ENTER (no "Software installed.": the list did not end,
    nobody answered); quorvant-base is installed, demo-routing is not."""
    with Installation(ctx, Link(ctx.work)) as inst:
        inst.link.hold(("FILE\n" + inst.routing.file_name).encode()[:16])
        wait_held(inst)
        killed = inst.restart_server()
        inst.link.restore()
        inst.vm.console.expect(BAD_CONNECTION, timeout=30)
        failed = inst.vm.console.time_of(BAD_CONNECTION) - killed
        assert "installed %s\r\n" % inst.base.label in inst.vm.console.transcript, inst.vm.console.last_screen()
        inst.check_failed([inst.base], BAD_CONNECTION)
    ctx.report.append("outcome: bad network connection %.1f s after the kill; quorvant-base installed, "
                      "demo-routing not" % failed)


@link_scenario
def network_server_restarted_before_offer(ctx):
    """The server killed once the drivers package is in, and started again
    two seconds later: the machine loads its drivers, searches, finds the
    new server and completes the installation from it."""
    with Installation(ctx) as inst:
        inst.wait_file_event("file-done", DRIVERS_FILE)
        inst.server.kill()
        time.sleep(2)
        inst.start_server()
        net = inst.net
        c = inst.vm.console
        c.expect("Found server at %s\r\n" % net.SERVER_ADDRESS, timeout=120)
        c.expect("installed %s\r\n" % inst.base.label, timeout=240)
        c.expect("installed %s\r\n" % inst.routing.label, timeout=240)
        inst.check_completed()
        assert inst.server.events("offer", inst.mac), inst.server.log_text()
    ctx.report.append("outcome: completed from the restarted server")

