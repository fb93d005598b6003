#!/usr/bin/env python3
"""The boot program of the installer's master boot records, run by SeaBIOS
in QEMU (TCG): each case makes a disk image with mbr_image, changes what the
case needs, boots it as the first hard disk and reads the text screen through
QMP (pmemsave of the text buffer at 0xB8000) until the expected text shows.

Usage: mbr_boot_test.py MBR_IMAGE_PROGRAM
Exit status 0 when every case passed, 1 otherwise, 77 when QEMU is missing
(CTest: skipped); in a strict run (CI=true or QV_STRICT=1) a missing QEMU is
a failure, exit status 1.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = "qemu-system-x86_64"
TEXT_BUFFER = 0xB8000
SCREEN_BYTES = 80 * 25 * 2
WAIT_SECONDS = 40
MIB = 1 << 20
ENTRY_1 = 446


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buffer = b""
        self.read()  # greeting
        self.command("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self.read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")

    def close(self):
        self.sock.close()


def screen_text(path):
    with open(path, "rb") as f:
        cells = f.read()
    chars = bytes(cells[0::2]).decode("cp437")
    return "\n".join(chars[row * 80:(row + 1) * 80].rstrip() for row in range(25)).strip("\n")


def boot(image, work, expected):
    """Boots image until expected shows on the screen; returns the screen."""
    qmp_path = os.path.join(work, "qmp.sock")
    screen_path = os.path.join(work, "screen.bin")
    qemu = subprocess.Popen(
        [QEMU, "-accel", "tcg", "-machine", "pc", "-m", "16", "-nodefaults", "-vga", "std",
         "-display", "none", "-no-reboot", "-boot", "c",
         "-drive", f"file={image},format=raw,if=ide,index=0",
         "-qmp", f"unix:{qmp_path},server=on,wait=off"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = ""
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(qmp_path):
            if qemu.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("QEMU did not start: " + qemu.stderr.read().decode())
            time.sleep(0.05)
        qmp = Qmp(qmp_path)
        try:
            while time.monotonic() < deadline:
                qmp.command("pmemsave", val=TEXT_BUFFER, size=SCREEN_BYTES, filename=screen_path)
                text = screen_text(screen_path)
                if expected in text:
                    break
                time.sleep(0.25)
            qmp.command("quit")
        finally:
            qmp.close()
        qemu.wait(timeout=10)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    return text


def strict_run():
    """CI=true or QV_STRICT=1: every test must run, none may skip."""
    return os.environ.get("CI") == "true" or os.environ.get("QV_STRICT") == "1"


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    mbr_image = sys.argv[1]
    if shutil.which(QEMU) is None:
        if strict_run():
            print(f"FAIL: {QEMU} is not installed, and a strict run skips nothing")
            return 1
        print(f"SKIPPED: {QEMU} is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="qv-mbr-boot.")
    try:
        marker_object = os.path.join(work, "marker.o")
        marker = os.path.join(work, "marker.bin")
        subprocess.run(["as", "--32", "-o", marker_object, os.path.join(HERE, "marker_boot.s")], check=True)
        subprocess.run(["objcopy", "-O", "binary", "-j", ".text", marker_object, marker], check=True)
        with open(marker, "rb") as f:
            marker_sector = f.read()
        assert len(marker_sector) == 512 and marker_sector[510:] == b"\x55\xaa"

        # (name, drive size, changes as (offset, bytes), text that must show,
        #  texts that must not)
        cases = [
            ("active boot partition of a large drive", 160 * MIB, [(512, marker_sector)],
             "QV-BOOT-OK", ["QV-BOOT-BAD", "operating system"]),
            ("only partition of a small drive", 64 * MIB, [(512, marker_sector)],
             "QV-BOOT-OK", ["QV-BOOT-BAD", "operating system"]),
            ("partition sector without the boot signature", 160 * MIB, [(512, marker_sector[:510])],
             "Missing operating system", ["QV-BOOT"]),
            ("status byte that is neither active nor inactive", 160 * MIB,
             [(512, marker_sector), (ENTRY_1, b"\x7f")], "Missing operating system", ["QV-BOOT"]),
            # INT 18h: SeaBIOS tries its other boot devices (there are none)
            # and reports the failure itself.
            ("no active partition", 160 * MIB, [(512, marker_sector), (ENTRY_1, b"\x00")],
             "No bootable device", ["QV-BOOT", "operating system"]),
            # Start address beyond the disk's cylinders: every read fails.
            ("first sector that cannot be read", 64 * MIB,
             [(512, marker_sector), (ENTRY_1 + 1, b"\xfe\xff\xff")],
             "Error loading operating system", ["QV-BOOT", "Missing"]),
        ]
        failures = 0
        for name, size, changes, expected, absent in cases:
            image = os.path.join(work, "disk.img")
            subprocess.run([mbr_image, image, str(size)], check=True)
            for offset, data in changes:
                patch(image, offset, data)
            started = time.monotonic()
            text = boot(image, work, expected)
            seconds = time.monotonic() - started
            wrong = [t for t in absent if t in text]
            if expected in text and not wrong:
                print(f"ok    {name} ({seconds:.1f} s)")
            else:
                failures += 1
                print(f"FAIL  {name}: wanted {expected!r}" + (f", also found {wrong}" if wrong else ""))
                print("      screen:\n" + "\n".join("      | " + l for l in text.splitlines()))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
