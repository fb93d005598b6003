#pragma once
// Curve25519 in its twisted Edwards form, -x^2 + y^2 = 1 + d x^2 y^2 with
// d = -121665/121666, where the group law has complete formulas: no case
// needs a branch, infinity and the points of small order included.
//
// The Montgomery curve maps onto it, as groups, by
//   x = c u / v,  y = (u - 1) / (u + 1),   c^2 = -486664,
// and back by u = (1 + y) / (1 - y); the neutral point (0, 1) is infinity,
// (0, -1) is (0, 0). Either root c gives a group isomorphism; what matters is
// that every point goes through the same one.
//
// Point forms (x = X/Z, y = Y/Z, and T = XY/Z where kept):
//   ExtendedPoint  (X : Y : Z : T), input of additions;
//   ProjectivePoint (X : Y : Z), input of doublings;
//   CompletedPoint  x = X/Z, y = Y/T, what every formula yields;
//   CachedPoint     (Y + X, Y - X, 2Z, 2dT) of a point added many times;
//   NielsPoint      (y + x, y - x, 2dxy) of an affine point added many times.
// Everything is constexpr, so that tables of points are derived at compile time.
#include "pkgfile/field25519.h"

namespace qv {

struct ExtendedPoint {
  FieldElement x, y, z, t;
};

struct ProjectivePoint {
  FieldElement x, y, z;
};

struct CompletedPoint {
  FieldElement x, z, y, t;
};

struct CachedPoint {
  FieldElement yPlusX, yMinusX, z2, t2d;
};

struct NielsPoint {
  FieldElement yPlusX, yMinusX, xy2d;
};

namespace edwards25519 {

namespace detail {

constexpr FieldElement deriveD() {
  FieldElement inverse, d;
  field25519::invert(inverse, field25519::fromSmall(121666));
  field25519::mulSmall(d, inverse, 121665);
  field25519::negate(d, d);
  return field25519::canonical(d);
}

constexpr FieldElement deriveScale() {
  FieldElement minus, c;
  field25519::negate(minus, field25519::fromSmall(486664));
  field25519::evenSquareRoot(c, minus);
  return field25519::canonical(c);
}

}  // namespace detail

// d = -121665/121666, and 2d as the addition formula uses it.
constexpr FieldElement kD = detail::deriveD();
constexpr FieldElement kD2 = [] {
  FieldElement r;
  field25519::add(r, kD, kD);
  return field25519::canonical(r);
}();
// c, the even root of -486664.
constexpr FieldElement kMontgomeryScale = detail::deriveScale();

constexpr ProjectivePoint identity() {
  return {field25519::fromSmall(0), field25519::fromSmall(1), field25519::fromSmall(1)};
}

// The limb bounds of field25519.h: every input below is reduced (a product's
// output); sums and differences of two reduced values feed products directly.

// 2P (a = -1): x3 = 2xy / (y^2 - x^2), y3 = (y^2 + x^2) / (2 - y^2 + x^2).
constexpr void doubling(CompletedPoint& r, const ProjectivePoint& p) {
  using namespace field25519;
  FieldElement xx, yy, zz2, sum, sumSquared;
  square(xx, p.x);
  square(yy, p.y);
  square(zz2, p.z);
  add(zz2, zz2, zz2);
  add(sum, p.x, p.y);
  square(sumSquared, sum);
  add(r.y, yy, xx);
  sub(r.z, yy, xx);
  sub(r.x, sumSquared, r.y);
  add(zz2, zz2, xx);  // 2Z^2 + X^2, below 2^52.6
  sub(r.t, zz2, yy);
}

constexpr void toExtended(ExtendedPoint& r, const CompletedPoint& p) {
  field25519::mul(r.x, p.x, p.t);
  field25519::mul(r.y, p.y, p.z);
  field25519::mul(r.z, p.z, p.t);
  field25519::mul(r.t, p.x, p.y);
}

constexpr void toProjective(ProjectivePoint& r, const CompletedPoint& p) {
  field25519::mul(r.x, p.x, p.t);
  field25519::mul(r.y, p.y, p.z);
  field25519::mul(r.z, p.z, p.t);
}

constexpr void toCached(CachedPoint& r, const ExtendedPoint& p) {
  using namespace field25519;
  add(r.yPlusX, p.y, p.x);
  reduceWeak(r.yPlusX, r.yPlusX);
  sub(r.yMinusX, p.y, p.x);
  reduceWeak(r.yMinusX, r.yMinusX);
  add(r.z2, p.z, p.z);
  reduceWeak(r.z2, r.z2);
  mul(r.t2d, p.t, kD2);
}

// P + Q or P - Q (negative), Q cached. The extended-coordinates addition:
//   A = (Y1 - X1)(Y2 - X2), B = (Y1 + X1)(Y2 + X2), C = 2d T1 T2, D = 2 Z1 Z2,
//   x3 = (B - A) / (D + C), y3 = (B + A) / (D - C);
// -Q = (-X2, Y2, Z2, -T2) exchanges the two sums and negates C.
constexpr void addCached(CompletedPoint& r, const ExtendedPoint& p, const CachedPoint& q, bool negative) {
  using namespace field25519;
  FieldElement plus, minus, a, b, c, d;
  add(plus, p.y, p.x);
  sub(minus, p.y, p.x);
  mul(b, plus, negative ? q.yMinusX : q.yPlusX);
  mul(a, minus, negative ? q.yPlusX : q.yMinusX);
  mul(c, p.t, q.t2d);
  mul(d, p.z, q.z2);
  sub(r.x, b, a);
  add(r.y, b, a);
  if (negative) {
    sub(r.z, d, c);
    add(r.t, d, c);
  } else {
    add(r.z, d, c);
    sub(r.t, d, c);
  }
}

// The same with Q affine: D = 2 Z1.
constexpr void addNiels(CompletedPoint& r, const ExtendedPoint& p, const NielsPoint& q, bool negative) {
  using namespace field25519;
  FieldElement plus, minus, a, b, c, d;
  add(plus, p.y, p.x);
  sub(minus, p.y, p.x);
  mul(b, plus, negative ? q.yMinusX : q.yPlusX);
  mul(a, minus, negative ? q.yPlusX : q.yMinusX);
  mul(c, p.t, q.xy2d);
  add(d, p.z, p.z);
  sub(r.x, b, a);
  add(r.y, b, a);
  if (negative) {
    sub(r.z, d, c);  // below 2^52.01 + 2^53
    add(r.t, d, c);  // below 2^52.6
  } else {
    add(r.z, d, c);
    sub(r.t, d, c);
  }
}

// The affine point in the form of a table entry, every coordinate below p.
constexpr NielsPoint toNiels(const ExtendedPoint& p) {
  using namespace field25519;
  FieldElement inverse, x, y, xy;
  invert(inverse, p.z);
  mul(x, p.x, inverse);
  mul(y, p.y, inverse);
  NielsPoint r{};
  add(r.yPlusX, y, x);
  r.yPlusX = canonical(r.yPlusX);
  sub(r.yMinusX, y, x);
  r.yMinusX = canonical(r.yMinusX);
  mul(xy, x, y);
  mul(r.xy2d, xy, kD2);
  r.xy2d = canonical(r.xy2d);
  return r;
}

}  // namespace edwards25519
}  // namespace qv
