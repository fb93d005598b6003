"""What the network installation scenarios share: images and packages built
once per build tree, the target disk's data partition read and written with
debugfs (nothing mounted on the host), and the phase times of a transcript.
"""

import fcntl
import gzip
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESET_REQUEST = b". /lume/lib/reset/reset"


class Shared:
    """Things several scenarios use, built once under BUILD/tests/vm/shared:
    each under a lock, again only when one of its inputs changed (the stamp
    holds their sizes and times and the build's parameters). Each version
    has a directory of its own, named after its stamp: a scenario that
    finds the inputs changed (a kernel package fetched meanwhile) builds a
    new one beside the one another scenario is still using."""

    # Older versions go once no scenario can still be using them (the
    # longest time-out is ten minutes).
    STALE_SECONDS = 3600

    def __init__(self, build_dir):
        self.dir = os.path.join(build_dir, "tests/vm/shared")
        os.makedirs(self.dir, exist_ok=True)

    def get(self, name, inputs, parameters, build):
        """The directory BUILD/tests/vm/shared/NAME/VERSION, made by
        build(directory) when this version is missing."""
        stamp = json.dumps({"inputs": [(p, os.stat(p).st_mtime_ns, os.stat(p).st_size) for p in inputs],
                            "parameters": parameters}, sort_keys=True)
        versions = os.path.join(self.dir, name)
        target = os.path.join(versions, hashlib.sha1(stamp.encode()).hexdigest()[:16])
        os.makedirs(versions, exist_ok=True)
        with open(os.path.join(self.dir, name + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if os.path.isdir(target):
                return target
            for old in os.listdir(versions):
                path = os.path.join(versions, old)
                if time.time() - os.stat(path).st_mtime > self.STALE_SECONDS:
                    shutil.rmtree(path, ignore_errors=True)
            partial = tempfile.mkdtemp(prefix=".partial.", dir=versions)
            try:
                build(partial)
                with open(os.path.join(partial, ".stamp"), "w") as f:
                    f.write(stamp)
                os.rename(partial, target)
            finally:
                shutil.rmtree(partial, ignore_errors=True)
        return target


def content(seed, size):
    """Reproducible bytes that do not compress to nothing."""
    return random.Random(seed).randbytes(size)


class PackageBuilder:
    """lpk build of small trees, signed with the test key (a private copy
    of mode 0600, as lpk demands)."""

    def __init__(self, lpk, directory):
        self.lpk = lpk
        self.directory = directory
        self.key = os.path.join(directory, "test-private.key")
        shutil.copyfile(os.path.join(SOURCE_DIR, "tests/keys/test-private.key"), self.key)
        os.chmod(self.key, 0o600)
        self._trees = 0

    def build(self, name, version, files, options=(), file_name=None):
        """files: {path: bytes or (bytes, mode)}. Returns the package file."""
        root = os.path.join(self.directory, "tree%d" % self._trees)
        self._trees += 1
        for path, data in files.items():
            data, mode = data if isinstance(data, tuple) else (data, 0o644)
            target = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, mode)
        out = os.path.join(self.directory, file_name or "%s-%s.lpk" % (name, version))
        os.makedirs(os.path.dirname(out), exist_ok=True)
        subprocess.run([self.lpk, "build", "--name", name, "--version", version, "--build-time", "1000",
                        "--root", root, "--key", self.key, "-o", out] + list(options),
                       check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(root)
        return out


def expect_reboot_after_enter(vm):
    vm.console.expect("Press ENTER to reboot\r\n")
    vm.console.send("\r")
    vm.console.expect("Rebooting...")
    assert vm.wait_exit(60) == 0


def blank_disk(path, size=200 << 20):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


class DataPartition:
    """The data partition (the second) of a disk image, through debugfs and
    e2fsck at its byte offset, found with sfdisk."""

    def __init__(self, image):
        self.image = image
        table = json.loads(subprocess.run(["sfdisk", "--json", image], check=True,
                                          stdout=subprocess.PIPE).stdout)["partitiontable"]
        sector = table.get("sectorsize", 512)
        parts = table["partitions"]
        if len(parts) < 2:
            raise AssertionError("%s has no data partition: %r" % (image, parts))
        self.offset = parts[1]["start"] * sector
        self.target = "%s?offset=%d" % (image, self.offset)

    def _debugfs(self, request, write=False):
        argv = ["debugfs"] + (["-w"] if write else []) + ["-R", request, self.target]
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return done.stdout, done.stderr.decode("utf-8", "replace")

    def exists(self, path):
        _, err = self._debugfs("stat " + path)
        return "not found" not in err and "File not found" not in err

    def read(self, path):
        """A file's bytes, or None when it is not there."""
        if not self.exists(path):
            return None
        out, _ = self._debugfs("cat " + path)
        return out

    def names(self, path):
        """The entries of a directory (without . and ..), or None."""
        if not self.exists(path):
            return None
        out, _ = self._debugfs("ls -p " + path)
        names = []
        for line in out.decode("utf-8", "replace").splitlines():
            fields = line.strip("/").split("/")
            if len(fields) >= 5 and fields[4] not in (".", ".."):
                names.append(fields[4])
        return sorted(names)

    def status(self, path):
        """(mode, uid, gid, mtime in seconds) of an inode."""
        out, err = self._debugfs("stat " + path)
        text = out.decode("utf-8", "replace")
        mode = re.search(r"Mode:\s+(\d+)", text)
        owner = re.search(r"User:\s+(\d+)\s+Group:\s+(\d+)", text)
        mtime = re.search(r"mtime: (0x[0-9a-f]+)", text)
        if not (mode and owner and mtime):
            raise AssertionError("debugfs stat %s: %s%s" % (path, text, err))
        kind = re.search(r"Type: (\w+)", text).group(1)
        return {"type": kind, "mode": int(mode.group(1), 8), "uid": int(owner.group(1)),
                "gid": int(owner.group(2)), "mtime": int(mtime.group(1), 16)}

    def script(self, commands):
        """Runs debugfs -w with one command a line; fails on any error
        debugfs reports."""
        with tempfile.NamedTemporaryFile("w", suffix=".debugfs") as f:
            f.write("\n".join(commands) + "\n")
            f.flush()
            done = subprocess.run(["debugfs", "-w", "-f", f.name, self.target], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        err = done.stderr.decode("utf-8", "replace")
        problems = [line for line in err.splitlines() if line and not line.startswith("debugfs ")]
        if done.returncode != 0 or problems:
            raise AssertionError("debugfs -w failed: %s" % err)

    def check(self):
        """e2fsck -fn: no change, no error."""
        done = subprocess.run(["e2fsck", "-fn", self.target], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert done.returncode == 0, "e2fsck -fn %s: status %d\n%s" % (
            self.target, done.returncode, done.stdout.decode("utf-8", "replace"))


def initrd_names(path):
    """The path names in a netboot image's initramfs (gzip'd cpio "newc")."""
    data = gzip.open(path).read()
    names = []
    at = 0
    while at + 110 <= len(data) and data[at:at + 6] == b"070701":
        size = int(data[at + 54:at + 62], 16)
        name_size = int(data[at + 94:at + 102], 16)
        name = data[at + 110:at + 110 + name_size - 1].decode()
        if name == "TRAILER!!!":
            break
        names.append(name)
        at = (at + 110 + name_size + 3) & ~3
        at = (at + size + 3) & ~3
    return names


def phase_times(vm, files_end_text, ended, watch=None):
    """Seconds of each phase of a network installation (None for a phase
    whose marks did not come): boot (QEMU's start to "Waiting for
    drivers..."), drivers (to the drive found: the drivers package, its
    modules, the drive), server search, disk preparation, files,
    post-installation and the restart, and the whole. From the console's
    arrival times; with the FrameWatch of the machine's tap, the datagrams
    mark the phases exactly: "STRT" ends the disk preparation, the server's
    "DONE" the files, the first "WTRM" the post-installation step. Without
    it the files end at files_end_text and the post-installation step
    counts with them."""
    c = vm.console

    def first(direction, tag):
        found = watch.datagrams(direction, tag) if watch else []
        return found[0].time if found else None

    marks = [("boot", vm.started), ("drivers", c.time_of("Waiting for drivers...")),
             ("server search", c.time_of("Found harddrive as ")), ("disk preparation", c.time_of("Found server at "))]
    if watch:
        marks += [("files", first("in", "STRT")), ("post-installation", first("out", "DONE")),
                  ("farewell and restart", first("in", "WTRM"))]
    else:
        starts = [t for t in (c.time_of("installing "), c.time_of("Writing configuration...")) if t is not None]
        marks += [("files", min(starts) if starts else None),
                  ("farewell and restart", c.time_of(files_end_text))]
    marks.append(("end", ended))
    out = []
    for (name, begin), (_, end) in zip(marks, marks[1:]):
        out.append((name, None if begin is None or end is None else end - begin))
    out.append(("whole installation", ended - vm.started))
    return out
