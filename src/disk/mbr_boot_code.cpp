/*
 * Wraps the boot code between two external symbols in a span.
 */
#include "disk/mbr_boot_code.h"

extern "C" const uint8_t qvMbrBootCode[];
extern "C" const uint8_t qvMbrBootCodeEnd[];

namespace qv {

std::span<const uint8_t> mbrBootCode() { return {qvMbrBootCode, qvMbrBootCodeEnd}; }

}  // namespace qv
