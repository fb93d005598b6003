#pragma once
// Sizes on make-media's command lines: bytes, or with the suffix K, M, G or
// T (either case) for binary multiples.
#include <cstdint>
#include <string>

namespace qv::media {

// 0 when the text is not a size (or does not fit in 64 bits).
uint64_t parseByteSize(const std::string& text);

}  // namespace qv::media
