#!/usr/bin/env python3
"""Independent reading of a package file's files part: walks the parts, inflates
type 4 with Python's zlib and prints one line per entry: mode size path sha1."""
import hashlib
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
magic, length = struct.unpack_from("<II", data, 0)
pos = 8
while pos + 6 <= len(data):
    ptype, plen = struct.unpack_from("<HI", data, pos)
    pos += 6
    if ptype == 4:
        raw = zlib.decompress(data[pos:pos + plen], 15)
        off = 0
        while off < len(raw):
            mode = struct.unpack_from("<H", raw, off)[0]
            skip = raw[off + 23]
            size, plen2 = struct.unpack_from("<IH", raw, off + 24)
            off += 30
            path = raw[off:off + plen2].decode()
            off += plen2
            body = raw[off:off + size]
            off += size
            print("%o %d %d %s %s" % (mode, skip, size, path, hashlib.sha1(body).hexdigest()))
    pos += plen
