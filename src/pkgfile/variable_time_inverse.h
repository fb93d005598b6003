#pragma once
// Inversion modulo p = 2^255 - 19 whose running time depends on the value:
// for public values only (the signature check's final u), where it is about
// three times as fast as the exponentiation field25519::invert.
#include "pkgfile/field25519.h"

namespace qv::field25519 {

// 1/a, and 0 for 0, as invert gives.
void invertVariableTime(FieldElement& r, const FieldElement& a);

}  // namespace qv::field25519
