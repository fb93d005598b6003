#include "package_signer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "pkgfile/field25519.h"
#include "pkgfile/signature_check.h"
#include "pkgfile/signature_hash.h"
#include "pkgfile/montgomery_ladder.h"
#include "scalar_mod_order.h"

namespace qv {

namespace {

namespace fe = field25519;

constexpr size_t kMaxKeyFileSize = 4096;
constexpr char kNonceLabel[] = "quorvant package signature nonce";

// x must be below l and not 0, 1 or l - 1: those give infinity or +-B, which
// the check rejects.
bool usableScalar(const PrivateKey& key, ScalarModOrder& x) {
  if (!ScalarModOrder::fromCanonicalBytes(key.scalar.data(), x)) return false;
  const ScalarModOrder one = ScalarModOrder::fromSmall(1);
  return !x.isZero() && !(x == one) && !(x == one.negated());
}

void toAffine(FieldElement& u, const XPoint& p) {
  FieldElement inverse;
  fe::invert(inverse, p.z);
  fe::mul(u, p.x, inverse);
}

// [x]B with its y, from the x-only ladder's [x]B and [x+1]B by the
// Okeya-Sakurai recovery for B = (xB, yB), P = [x]B = (u, y), u1 = u(P + B):
//   y = ((xB u + 1)(xB + u + 2A) - 2A - (xB - u)^2 u1) / (2 yB).
// The ladder runs the same way for every scalar.
bool publicPoint(const ScalarModOrder& x, FieldElement& u, FieldElement& y) {
  uint8_t k[32];
  x.toBytes(k);
  XPoint p, p1;
  curve25519::ladder(p, p1, k, fe::fromSmall(kBaseU));
  explicit_bzero(k, sizeof k);
  if (fe::isZero(p.z) || fe::isZero(p1.z)) return false;
  FieldElement u1;
  toAffine(u, p);
  toAffine(u1, p1);

  const FieldElement xB = fe::fromSmall(kBaseU);
  const FieldElement twoA = fe::fromSmall(2 * kMontgomeryA);
  FieldElement a, b, t, d;
  fe::mulSmall(a, u, kBaseU);
  fe::add(a, a, fe::fromSmall(1));          // xB u + 1
  fe::add(b, u, fe::fromSmall(kBaseU + 2 * kMontgomeryA));
  fe::reduceWeak(b, b);                     // xB + u + 2A
  fe::mul(t, a, b);
  fe::sub(t, t, twoA);
  fe::reduceWeak(t, t);
  fe::sub(d, xB, u);
  fe::square(d, d);
  fe::mul(d, d, u1);                        // (xB - u)^2 u1
  fe::sub(t, t, d);
  fe::reduceWeak(t, t);
  FieldElement denominator, inverse;
  fe::add(denominator, curve25519::baseY(), curve25519::baseY());
  fe::invert(inverse, denominator);
  fe::mul(y, t, inverse);

  // The recovered y must lie on the curve; anything else is a fault.
  FieldElement y2, f, u2;
  fe::square(y2, y);
  fe::square(u2, u);
  fe::mulSmall(f, u, kMontgomeryA);
  fe::add(f, f, u2);
  fe::mul(f, f, u);
  fe::add(f, f, u);
  return fe::equal(y2, f);
}

// The scalar x' with Q = [x']B for the Q the check rebuilds from u alone: it
// takes the even y, so when [x]B has an odd y, Q = -[x]B = [l - x]B.
bool adjustedScalar(const PrivateKey& key, ScalarModOrder& adjusted,
                    uint8_t publicKey[32]) {
  ScalarModOrder x;
  FieldElement u, y;
  if (!usableScalar(key, x) || !publicPoint(x, u, y)) {
    x.wipe();
    return false;
  }
  adjusted = x.negatedIf(fe::isOdd(y));
  x.wipe();
  fe::toBytes(publicKey, u);
  return true;
}

bool fillRandom(uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = retryOnEintr([&] { return ::getrandom(buffer + done, n - done, 0); });
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseHex32(const std::string& text, std::array<uint8_t, 32>& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int high = hexValue(text[2 * i]);
    int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return true;
}

std::string hex32(const std::array<uint8_t, 32>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

}  // namespace

bool generatePrivateKey(PrivateKey& key) {
  // 64 random bytes reduced mod l are uniform to within 2^-250.
  for (;;) {
    uint8_t random[64];
    if (!fillRandom(random, sizeof random)) return false;
    ScalarModOrder x = ScalarModOrder::fromBytesReduced(random, sizeof random);
    explicit_bzero(random, sizeof random);
    x.toBytes(key.scalar.data());
    x.wipe();
    if (usableScalar(key, x)) {
      x.wipe();
      return true;
    }
  }
}

bool derivePublicKey(const PrivateKey& key, std::array<uint8_t, 32>& publicKey) {
  std::array<uint8_t, 32> y;
  return derivePublicPoint(key, publicKey, y);
}

bool derivePublicPoint(const PrivateKey& key, std::array<uint8_t, 32>& u,
                       std::array<uint8_t, 32>& y) {
  ScalarModOrder x;
  FieldElement pu, py;
  bool ok = usableScalar(key, x) && publicPoint(x, pu, py);
  x.wipe();
  if (!ok) return false;
  fe::toBytes(u.data(), pu);
  fe::toBytes(y.data(), py);
  return true;
}

// The check accepts when r = H(u(W))[0..16] for W = [e]B + [s]Q, e made from
// the digest and r. With Q = [x']B (see adjustedScalar) and B of order l,
// W = [e + s x']B. The signer picks k, sets R = [k]B, r = H(u(R))[0..16],
// computes e from the digest and r exactly as the check does, and solves
// e + s x' = k (mod l): s = (k - e) / x'. Then W = R and the check finds r.
// k comes from the private key and the digest, never from a random source, so
// a weak generator cannot reveal the key through reused or guessable nonces.
bool signDigest(const PrivateKey& key, const uint8_t digest[20], uint8_t signature[68]) {
  ScalarModOrder x;
  uint8_t publicKey[32];
  if (!adjustedScalar(key, x, publicKey)) return false;
  const ScalarModOrder xInverse = x.inverse();
  x.wipe();

  bool signedOk = false;
  for (uint8_t attempt = 0; attempt < 16 && !signedOk; ++attempt) {
    uint8_t wide[64];
    for (uint8_t half = 0; half < 2; ++half) {
      SignatureHash h;
      h.update(reinterpret_cast<const uint8_t*>(kNonceLabel), sizeof kNonceLabel - 1);
      const uint8_t counter[2] = {attempt, half};
      h.update(counter, sizeof counter);
      h.update(key.scalar.data(), key.scalar.size());
      h.update(digest, 20);
      SignatureHash::Digest part = h.finish();
      std::memcpy(wide + 32 * half, part.data(), part.size());
      explicit_bzero(part.data(), part.size());
    }
    ScalarModOrder k = ScalarModOrder::fromBytesReduced(wide, sizeof wide);
    explicit_bzero(wide, sizeof wide);
    if (k.isZero()) continue;  // R would be infinity

    uint8_t kBytes[32];
    k.toBytes(kBytes);
    XPoint r, r1;
    curve25519::ladder(r, r1, kBytes, fe::fromSmall(kBaseU));
    explicit_bzero(kBytes, sizeof kBytes);
    uint8_t encodedR[32];
    curve25519::encodeU(encodedR, r);

    uint8_t* commitment = signature + kSignatureCommitmentOffset;
    std::memcpy(signature, digest, 20);
    signatureCommitment(encodedR, commitment);
    uint8_t challenge[32];
    signatureChallenge(digest, commitment, challenge);
    const ScalarModOrder e = ScalarModOrder::fromBytesReduced(challenge, sizeof challenge);
    ScalarModOrder s = (k - e) * xInverse;
    k.wipe();
    s.toBytes(signature + kSignatureResponseOffset);
    s.wipe();
    // Never hand out a signature the check would refuse.
    signedOk = checkSignatureEquation(digest, signature, publicKey);
  }
  return signedOk;
}

bool writePrivateKeyFile(const std::string& path, const PrivateKey& key, std::string& error) {
  UniqueFd fd(retryOnEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }));
  if (!fd) {
    error = systemError(path);
    if (errno == EEXIST) error += " (an existing key file is never overwritten)";
    return false;
  }
  std::string text = std::string(kPrivateKeyFileHeader) + "\n" + hex32(key.scalar) + "\n";
  // The umask may only have taken bits away; make it exactly 0600.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeFully(fd.get(), text.data(), text.size()) &&
            ::fsync(fd.get()) == 0;
  if (ok) ok = ::close(fd.release()) == 0;
  if (!ok) {
    error = systemError(path);
    ::unlink(path.c_str());
  }
  explicit_bzero(text.data(), text.size());
  return ok;
}

bool readPrivateKeyFile(const std::string& path, PrivateKey& key, std::string& error) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    error = systemError(path);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = systemError(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    error = path + ": too large for a private key file";
    return false;
  }
  char buffer[kMaxKeyFileSize + 1];
  ssize_t got = readFully(fd.get(), buffer, sizeof buffer);
  if (got < 0) {
    error = systemError(path);
    return false;
  }
  std::string text(buffer, static_cast<size_t>(got));
  explicit_bzero(buffer, sizeof buffer);

  bool sawHeader = false, sawKey = false, ok = true;
  std::array<uint8_t, 32> scalar{};
  size_t start = 0;
  while (ok && start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!sawHeader) {
      // What the file is comes before how it is kept: a public key given
      // in its place is told as such, not as a matter of permissions.
      std::array<uint8_t, 32> publicKey;
      if (line != kPrivateKeyFileHeader) {
        error = path + ": not a private key file" +
                (parseHex32(line, publicKey)
                     ? std::string(": it holds a public key (64 hex digits); sign with the private key "
                                   "file that lpk keygen -o wrote")
                     : " (the first line must be \"" + std::string(kPrivateKeyFileHeader) + "\")");
        ok = false;
      } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        error = path + ": private key file is readable by group or others; run chmod 600 " + path;
        ok = false;
      }
      sawHeader = true;
    } else if (!sawKey) {
      if (!parseHex32(line, scalar)) {
        error = path + ": the key line must be 64 hex digits";
        ok = false;
      }
      sawKey = true;
    } else {
      error = path + ": unexpected text after the key line";
      ok = false;
    }
    explicit_bzero(line.data(), line.size());
  }
  explicit_bzero(text.data(), text.size());
  if (ok && !sawHeader) {
    error = path + ": empty private key file";
    ok = false;
  } else if (ok && !sawKey) {
    error = path + ": no key line after the header";
    ok = false;
  }
  PrivateKey candidate{scalar};
  explicit_bzero(scalar.data(), scalar.size());
  ScalarModOrder x;
  if (ok && !usableScalar(candidate, x)) {
    error = path + ": the key is not a valid private key (scalar out of range)";
    ok = false;
  }
  x.wipe();
  if (ok) key = candidate;
  explicit_bzero(candidate.scalar.data(), candidate.scalar.size());
  return ok;
}

}  // namespace qv
