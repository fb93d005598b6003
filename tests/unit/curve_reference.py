#!/usr/bin/env python3
"""Independent reference for the package signature arithmetic, in Python
integers: the affine Montgomery-curve group law on Curve25519, the signature
hash (SHA-256 structure with constants re-derived from their rule) and the
whole check. Reads one request per line on standard input, answers one line
each. Numbers are 32-byte little-endian hex strings, as in the C++ buffers.

  combo E S U     u([e]B + [s]Q) with Q = (u, even y); "twist" if u is not on the curve
  point X         u and y of [x]B
  verify D SIG U  "ok" or "bad"
  hash HEX        the signature hash of the bytes
  constants       the 8 initial values and 64 round constants, hex
  field A B       a + b, a - b, a * b, a^2, 1/a, even sqrt of a or "none" (mod p)
  scalar A B      a, a * b, a - b, 1/a (mod l); A and B of any length
"""
import math
import sys

P = 2**255 - 19
A = 486662
L = 2**252 + 27742317777372353535851937790883648493


def le(h):
    return int.from_bytes(bytes.fromhex(h), "little")


def tohex(n):
    return (n % 2**256).to_bytes(32, "little").hex()


def field(a, b):
    root = even_sqrt(a)
    values = [a + b, a - b, a * b, a * a, pow(a, P - 2, P)]
    return " ".join(tohex(v % P) for v in values) + " " + ("none" if root is None else tohex(root))


def scalar(a, b):
    inverse = pow(a, L - 2, L) if a % L else 0
    return " ".join(tohex(v % L) for v in [a, a * b, a - b, inverse])


def even_sqrt(f):
    f %= P
    for y in (pow(f, (P + 3) // 8, P),):
        if y * y % P != f:
            y = y * pow(2, (P - 1) // 4, P) % P
        if y * y % P != f:
            return None
        return y if y % 2 == 0 else P - y


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2:
        if (y1 + y2) % P == 0:
            return None
        lam = (3 * x1 * x1 + 2 * A * x1 + 1) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - A - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def mul(k, pt):
    result = None
    for bit in bin(k)[2:] if k else "":
        result = add(result, result)
        if bit == "1":
            result = add(result, pt)
    return result


def on_curve_point(u):
    u %= P
    y = even_sqrt(u**3 + A * u * u + u)
    return None if y is None else (u, y)


BASE = on_curve_point(9)


def combo(e, s, u):
    q = on_curve_point(u)
    if q is None:
        return None
    w = add(mul(e, BASE), mul(s, q))
    return 0 if w is None else w[0]


def primes_from(start, count):
    out, n = [], start
    while len(out) < count:
        if n > 1 and all(n % d for d in range(2, math.isqrt(n) + 1)):
            out.append(n)
        n += 1
    return out


def icbrt(n):
    lo, hi = 0, 1 << (n.bit_length() // 3 + 2)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid**3 <= n:
            lo = mid
        else:
            hi = mid - 1
    return lo


def constants():
    primes = primes_from(1000, 72)
    initial = [math.isqrt(p << 64) & 0xFFFFFFFF for p in primes[:8]]
    rounds = [icbrt(p << 96) & 0xFFFFFFFF for p in primes[8:]]
    return initial, rounds


INITIAL, ROUNDS = constants()


def sig_hash(data):
    def rotr(x, n):
        return ((x >> n) | (x << (32 - n))) & 0xFFFFFFFF

    h = list(INITIAL)
    msg = data + b"\x80" + b"\0" * ((55 - len(data)) % 64) + (8 * len(data)).to_bytes(8, "big")
    for off in range(0, len(msg), 64):
        w = [int.from_bytes(msg[off + 4 * t: off + 4 * t + 4], "big") for t in range(16)]
        for t in range(16, 64):
            s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3)
            s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10)
            w.append((w[t - 16] + s0 + w[t - 7] + s1) & 0xFFFFFFFF)
        a, b, c, d, e, f, g, hh = h
        for t in range(64):
            t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + ROUNDS[t] + w[t]
            t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))
            a, b, c, d, e, f, g, hh = (t1 + t2) & 0xFFFFFFFF, a, b, c, (d + t1) & 0xFFFFFFFF, e, f, g
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e, f, g, hh])]
    return b"".join(x.to_bytes(4, "big") for x in h)


def verify(digest, sig, u):
    if len(sig) != 68 or sig[:20] != digest:
        return False
    r, s = sig[20:36], int.from_bytes(sig[36:68], "little")
    e = bytearray(sig_hash(digest))
    for i in range(16):
        e[8 + i] ^= r[i]
    e[0] &= 0xF8
    e[31] = (e[31] & 0x7F) | 0x40
    w = combo(int.from_bytes(e, "little"), s, u)
    if w is None:
        return False
    return sig_hash(w.to_bytes(32, "little"))[:16] == r


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "combo":
            w = combo(le(words[1]), le(words[2]), le(words[3]))
            print("twist" if w is None else tohex(w))
        elif cmd == "point":
            pt = mul(le(words[1]), BASE)
            print("infinity" if pt is None else tohex(pt[0]) + " " + tohex(pt[1]))
        elif cmd == "verify":
            ok = verify(bytes.fromhex(words[1]), bytes.fromhex(words[2]), le(words[3]))
            print("ok" if ok else "bad")
        elif cmd == "hash":
            print(sig_hash(bytes.fromhex(words[1]) if len(words) > 1 else b"").hex())
        elif cmd == "field":
            print(field(le(words[1]), le(words[2])))
        elif cmd == "scalar":
            print(scalar(le(words[1]), le(words[2])))
        elif cmd == "constants":
            print(" ".join("%08x" % v for v in INITIAL + ROUNDS))
        else:
            print("unknown request")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
