#pragma once
// The programs a netboot image starts, the installer (/sbin/init) and the
// pre-init (/init): the image holds no libraries and no loader, so each must
// be a static ELF program for the PC's processors. They are checked before
// anything is fetched, and the image gets stripped copies (the build's files
// stay as they are).
#include <cstdint>
#include <string>
#include <vector>

namespace qv::media {

// Why the file at path is no static x86 program it can start (what names
// it in the reason: "installer"); empty when it is one.
std::string staticProgramFault(const std::string& what, const std::string& path);

// The program's bytes without symbols and debugging sections, as strip
// --strip-all makes them. False after a message.
bool readStrippedProgram(const std::string& path, std::vector<uint8_t>& bytes);

}  // namespace qv::media
