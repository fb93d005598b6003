#!/usr/bin/env python3
"""Independent reading of a package file, by the documented offsets.

files_part_reference.py FILE
    walks the parts, inflates type 4 with Python's zlib and prints one line
    per entry: mode skip size path sha1.
files_part_reference.py --parts FILE
    prints the file header, then every part in file order: its type, its
    length (but for the files part), and for header records (types 1, 18), texts (2, 16, 23, 24) and
    reference lists (3, 17, 19, 20) their fields.
"""
import hashlib
import struct
import sys
import zlib

HEADER_TYPES = (1, 18)
TEXT_TYPES = (2, 16, 23, 24)
LIST_TYPES = (3, 17, 19, 20)


def parts(data):
    """(type, content) of every part; a tail shorter than a part header is left."""
    pos = 8
    while pos + 6 <= len(data):
        ptype, plen = struct.unpack_from("<HI", data, pos)
        pos += 6
        content = data[pos:pos + plen]
        if len(content) < plen:
            sys.exit("part %d: %d of its %d bytes in the file" % (ptype, len(content), plen))
        yield ptype, content
        pos += plen


def name_of(field):
    """A 16-byte zero-padded name; bytes after the first zero must be zero too."""
    name, _, padding = field.partition(b"\0")
    text = name.decode("latin-1")
    return text if not padding.strip(b"\0") else text + " (padding not zero)"


def print_files(data):
    for ptype, content in parts(data):
        if ptype != 4:
            continue
        raw = zlib.decompress(content, 15)
        off = 0
        while off < len(raw):
            mode = struct.unpack_from("<H", raw, off)[0]
            skip = raw[off + 23]
            size, plen = struct.unpack_from("<IH", raw, off + 24)
            off += 30
            path = raw[off:off + plen].decode()
            off += plen
            body = raw[off:off + size]
            off += size
            print("%o %d %d %s %s" % (mode, skip, size, path, hashlib.sha1(body).hexdigest()))


def print_parts(data):
    magic, length = struct.unpack_from("<II", data, 0)
    after = len(data) - 8
    print("file magic=0x%08x length=%d" % (magic, length) +
          (" (the rest of the file)" if length == after else ", but %d bytes follow" % after))
    for ptype, content in parts(data):
        # The files part is read by the other mode.
        line = "part 4" if ptype == 4 else "part %d length=%d" % (ptype, len(content))
        if ptype in HEADER_TYPES:
            version, built = struct.unpack_from("<II", content, 16)
            unused = content[24:32]
            flags = struct.unpack_from("<I", content, 32)[0] if len(content) >= 36 else 0
            line += " name=%s version=0x%08x time=%d unused=%s flags=0x%08x" % (
                name_of(content[0:16]), version, built, unused.hex(), flags)
        elif ptype in TEXT_TYPES:
            line += " text=%r" % content.decode("latin-1")
        elif ptype in LIST_TYPES:
            count = struct.unpack_from("<H", content, 0)[0]
            line += " count=%d" % count
            for i in range(count):
                entry = content[2 + 32 * i:2 + 32 * (i + 1)]
                low, unused, high, weight = struct.unpack_from("<IIIi", entry, 16)
                line += "\n  ref name=%s min=0x%08x unused=0x%08x max=0x%08x weight=%d" % (
                    name_of(entry[0:16]), low, unused, high, weight)
            rest = len(content) - 2 - 32 * count
            if rest:
                line += "\n  %d bytes after the entries" % rest
        print(line)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--parts":
        print_parts(open(sys.argv[2], "rb").read())
    elif len(sys.argv) == 2:
        print_files(open(sys.argv[1], "rb").read())
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
