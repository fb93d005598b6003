#pragma once
// The text bodies of the installation protocol that the client writes or
// reads: the "DSCV" search, the server's "OFFR" and the "FILE" header.
// Received bodies are read only within their body length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "network/packet.h"

namespace qv {

// Longest offer line 2 the client takes.
constexpr size_t kMaxOfferText = 512;
// Longest file name kept from a "FILE" header.
constexpr size_t kMaxFileName = 79;

// Writes "DSCV", a, b, label, "i386", "0.0", each followed by a newline, and a
// terminating zero byte into body; returns the body length (text length + 1),
// or -1 when it would not fit a packet.
int writeDiscoverBody(uint8_t* body, std::string_view a, std::string_view b, std::string_view label);

// The installer's opaque "DSCV" lines: A names the installer's build
// ("build 0.1"), B the number of network cards it uses ("cards 2"). A server
// may log them or choose by them; the client never reads them back.
std::string discoverLineA();
std::string discoverLineB(uint32_t cardCount);

// An offer's body: line 2 lies between the first and the second newline and
// has at most 512 characters, else the offer is not well formed (false).
// keep is true when a third newline follows and line 3 is exactly "keep".
bool parseOffer(const uint8_t* body, size_t bodyLength, bool& keep);

enum class FileHeaderResult {
  Announced,  // a file: name and size set, size 0 or more
  EndOfList,  // a body that does not begin with "FILE"
  Malformed,  // a missing newline, a size out of range, or a name that is not a plain file name
  Negative,   // a "FILE" header with a negative size
};

// A "FILE" header: the lines "FILE" (anything after the four letters is
// ignored), the name (cut to 79 characters) and the size (a signed decimal,
// leading digits; no digits is 0), each ended by a newline. A name the client
// could not use as one plain file name (holding "/" or a zero byte, or "." or
// "..") is malformed.
FileHeaderResult parseFileHeader(const uint8_t* body, size_t bodyLength, std::string& name, int32_t& size);

}  // namespace qv
