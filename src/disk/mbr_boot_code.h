#pragma once
// The boot program of new master boot records (mbr_boot.S): real-mode code
// and its two texts, at most 446 bytes, placed at offset 0 of sector 0.
#include <cstdint>
#include <span>

namespace qv {

std::span<const uint8_t> mbrBootCode();

}  // namespace qv
