#pragma once
// Sizes on make-media's command lines: bytes, or a whole number with the
// suffix K, M, G or T (either case) for binary multiples.
#include <cstdint>
#include <string>

namespace qv::media {

// The bytes of SIZE as given to option ("--size"). False with what is
// wrong with it: not a whole number, an unknown unit, more than 64 bits.
bool parseByteSize(const std::string& option, const std::string& text, uint64_t& bytes,
                   std::string& error);

// A size whole 512-byte sectors hold; false with the next size up named.
bool checkWholeSectors(const std::string& option, uint64_t bytes, std::string& error);

// How the size is best written: "12M", "64K", "1G" when it is a whole
// multiple, else its bytes.
std::string sizeText(uint64_t bytes);

// "12.3 MiB" and the like, for people.
std::string readableSize(uint64_t bytes);

}  // namespace qv::media
