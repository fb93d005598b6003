#include "pkgfile/variable_time_inverse.h"

namespace qv::field25519 {

namespace {

// Bernstein and Yang's division steps. With f odd and delta a counter, one
// step maps (delta, f, g) to
//   (1 - delta, g, (g - f) / 2)           when delta > 0 and g is odd,
//   (1 + delta, f, (g + (g mod 2) f) / 2)  otherwise;
// from f = p, g = a they reach g = 0 with f = +-gcd(p, a) = +-1. Each step
// depends only on the low bits of f and g, so 62 steps are decided on the
// low 64 bits alone and collected in a matrix T with
//   2^62 (f', g') = T (f, g),
// which is then applied to the whole numbers, and to (d, e), where
// f = d a and g = e a (mod p) hold throughout: in the end 1/a = d / f.
// Here eta = -delta, starting at -1.

using SignedWide = __int128;

constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;
constexpr int kStepsPerRound = 62;
// The steps for 256-bit inputs never pass 724 (12 rounds); the bound only
// guards against a fault.
constexpr int kMaxRounds = 24;

// A signed integer as sum limb[i] 2^(62 i); once carried, limbs 0 to 3 lie
// in [0, 2^62) and limb 4 holds the sign.
struct Signed62 {
  int64_t limb[5];
};

constexpr Signed62 kModulus = {{static_cast<int64_t>(kMask62 - 18), static_cast<int64_t>(kMask62),
                                static_cast<int64_t>(kMask62), static_cast<int64_t>(kMask62), 127}};

// 1/p mod 2^62 by Newton's iteration (p p = 1 mod 8 for odd p).
constexpr uint64_t kModulusInverse62 = [] {
  const uint64_t p0 = static_cast<uint64_t>(kModulus.limb[0]);
  uint64_t x = p0;
  for (int i = 0; i < 5; ++i) x *= 2 - p0 * x;
  return x & kMask62;
}();
static_assert(((kModulusInverse62 * static_cast<uint64_t>(kModulus.limb[0])) & kMask62) == 1);

struct Transition {
  int64_t u, v, q, r;  // f' = (u f + v g) / 2^62, g' = (q f + r g) / 2^62
};

// 62 steps on the low 64 bits of f (odd) and g. Runs of steps that only
// halve g are taken at once (its trailing zeros), and so are up to six steps
// that keep f while eta stays at or above 0: adding w f with w = -g/f mod 2^n
// clears the low n bits of g.
int64_t divisionSteps(int64_t eta, uint64_t f, uint64_t g, Transition& t) {
  // The rows of the matrix scaled by 2^(steps done): (u, v) for f, (q, r) for g.
  uint64_t u = 1, v = 0, q = 0, r = 1;
  int left = kStepsPerRound;
  for (;;) {
    const int zeros = __builtin_ctzll(g | (~uint64_t{0} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    eta -= zeros;
    left -= zeros;
    if (left == 0) break;
    if (eta < 0) {  // delta > 0 and g odd: f takes g's place
      eta = -eta;
      uint64_t x = f;
      f = g;
      g = 0 - x;
      x = u;
      u = q;
      q = 0 - x;
      x = v;
      v = r;
      r = 0 - x;
    }
    int n = eta + 1 < 6 ? static_cast<int>(eta + 1) : 6;
    if (n > left) n = left;
    const uint64_t inverse = f * (2 - f * f);  // 1/f mod 2^6
    const uint64_t w = (0 - g * inverse) & ((uint64_t{1} << n) - 1);
    g += f * w;
    q += u * w;
    r += v * w;
  }
  // Every entry is at most 2^62 in size, so the wrapped values are exact.
  t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
  return eta;
}

inline int64_t lowLimb(SignedWide c) { return static_cast<int64_t>(static_cast<uint64_t>(c) & kMask62); }

// (f, g) = T (f, g) / 2^62; the division is exact by the choice of T.
void applyToFG(Signed62& f, Signed62& g, const Transition& t) {
  SignedWide cf = SignedWide(t.u) * f.limb[0] + SignedWide(t.v) * g.limb[0];
  SignedWide cg = SignedWide(t.q) * f.limb[0] + SignedWide(t.r) * g.limb[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < 5; ++i) {
    cf += SignedWide(t.u) * f.limb[i] + SignedWide(t.v) * g.limb[i];
    cg += SignedWide(t.q) * f.limb[i] + SignedWide(t.r) * g.limb[i];
    f.limb[i - 1] = lowLimb(cf);
    g.limb[i - 1] = lowLimb(cg);
    cf >>= 62;
    cg >>= 62;
  }
  f.limb[4] = static_cast<int64_t>(cf);
  g.limb[4] = static_cast<int64_t>(cg);
}

// (d, e) = T (d, e) / 2^62 (mod p): a multiple of p below 2^62 p added to
// each makes the division exact. Each round lets |d| and |e| grow by at
// most p, so they stay far below 2^300 within kMaxRounds.
void applyToDE(Signed62& d, Signed62& e, const Transition& t) {
  SignedWide cd = SignedWide(t.u) * d.limb[0] + SignedWide(t.v) * e.limb[0];
  SignedWide ce = SignedWide(t.q) * d.limb[0] + SignedWide(t.r) * e.limb[0];
  const int64_t md = static_cast<int64_t>((0 - static_cast<uint64_t>(cd) * kModulusInverse62) & kMask62);
  const int64_t me = static_cast<int64_t>((0 - static_cast<uint64_t>(ce) * kModulusInverse62) & kMask62);
  cd += SignedWide(md) * kModulus.limb[0];
  ce += SignedWide(me) * kModulus.limb[0];
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < 5; ++i) {
    cd += SignedWide(t.u) * d.limb[i] + SignedWide(t.v) * e.limb[i] + SignedWide(md) * kModulus.limb[i];
    ce += SignedWide(t.q) * d.limb[i] + SignedWide(t.r) * e.limb[i] + SignedWide(me) * kModulus.limb[i];
    d.limb[i - 1] = lowLimb(cd);
    e.limb[i - 1] = lowLimb(ce);
    cd >>= 62;
    ce >>= 62;
  }
  d.limb[4] = static_cast<int64_t>(cd);
  e.limb[4] = static_cast<int64_t>(ce);
}

void carry(Signed62& a) {
  for (int i = 0; i < 4; ++i) {
    a.limb[i + 1] += a.limb[i] >> 62;  // arithmetic: -1 for a negative limb
    a.limb[i] &= static_cast<int64_t>(kMask62);
  }
}

void addModulus(Signed62& a, int64_t sign) {
  for (int i = 0; i < 5; ++i) a.limb[i] += sign * kModulus.limb[i];
  carry(a);
}

// a (carried) is at least p.
bool atLeastModulus(const Signed62& a) {
  for (int i = 4; i >= 0; --i)
    if (a.limb[i] != kModulus.limb[i]) return a.limb[i] > kModulus.limb[i];
  return true;
}

Signed62 fromField(const FieldElement& a) {
  const FieldElement c = canonical(a);
  Signed62 out{};
  Wide acc = 0;
  int bits = 0, at = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= Wide(c.limb[i]) << bits;
    bits += 51;
    while (bits >= 62 && at < 4) {
      out.limb[at++] = static_cast<int64_t>(static_cast<uint64_t>(acc) & kMask62);
      acc >>= 62;
      bits -= 62;
    }
  }
  out.limb[4] = static_cast<int64_t>(acc);  // the top 7 bits
  return out;
}

// a in [0, p).
FieldElement toField(const Signed62& a) {
  FieldElement out{};
  Wide acc = 0;
  int bits = 0, at = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= Wide(static_cast<uint64_t>(a.limb[i])) << bits;
    bits += 62;
    while (bits >= 51 && at < 5) {
      out.limb[at++] = static_cast<uint64_t>(acc) & kLimbMask;
      acc >>= 51;
      bits -= 51;
    }
  }
  return out;
}

bool isZero(const Signed62& a) {
  return (a.limb[0] | a.limb[1] | a.limb[2] | a.limb[3] | a.limb[4]) == 0;
}

}  // namespace

void invertVariableTime(FieldElement& r, const FieldElement& a) {
  Signed62 g = fromField(a);
  if (isZero(g)) {
    r = fromSmall(0);
    return;
  }
  Signed62 f = kModulus, d{}, e{{1, 0, 0, 0, 0}};
  int64_t eta = -1;
  bool done = false;
  for (int round = 0; round < kMaxRounds && !done; ++round) {
    Transition t;
    const auto low64 = [](const Signed62& x) {
      return static_cast<uint64_t>(x.limb[0]) | (static_cast<uint64_t>(x.limb[1]) << 62);
    };
    eta = divisionSteps(eta, low64(f), low64(g), t);
    applyToDE(d, e, t);
    applyToFG(f, g, t);
    done = isZero(g);
  }
  if (!done) {  // never for a value below p; the exponentiation is always right
    invert(r, a);
    return;
  }
  // f = +-1, and 1/a = d / f.
  if (f.limb[4] < 0) {
    for (int64_t& limb : d.limb) limb = -limb;
    carry(d);
  }
  while (d.limb[4] < 0) addModulus(d, 1);
  while (atLeastModulus(d)) addModulus(d, -1);
  r = toField(d);
}

}  // namespace qv::field25519
