/*
 * Decides from the ELF headers whether a file can run without a loader, and makes stripped copies
 * of programs. The check reads the file header, then the program header table it points to, and
 * returns the first reason for refusal or an empty string. Stripping runs the external strip into
 * a temporary tree and loads the result into memory before the tree is removed.
 */
#include "static_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/eintr.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "media_messages.h"
#include "staging_tree.h"
#include "tool_process.h"

namespace qv::media {

namespace {

// The fields of the ELF file header read here, for 32- and 64-bit files.
constexpr size_t kIdentClass = 4, kIdentData = 5;
constexpr uint8_t kClass32 = 1, kClass64 = 2, kLittleEndian = 1;
constexpr size_t kType = 16, kMachine = 18;
constexpr size_t kProgramHeaderOffset64 = 32, kProgramHeaderSize64 = 54, kProgramHeaderCount64 = 56;
constexpr size_t kProgramHeaderOffset32 = 28, kProgramHeaderSize32 = 42, kProgramHeaderCount32 = 44;
constexpr size_t kHeaderBytes64 = 64, kHeaderBytes32 = 52;
constexpr uint16_t kTypeExecutable = 2, kTypeSharedObject = 3;
constexpr uint16_t kMachine386 = 3, kMachineX86_64 = 62;
constexpr uint32_t kSegmentInterpreter = 3;
// Bounds how much is read on the word of the file's own header.
constexpr uint16_t kMostProgramHeaders = 4096;

// Replaces what bytes held. A short read counts as failure, so a file that ends early is caught
// here.
bool readAt(int fd, uint64_t offset, size_t length, std::vector<uint8_t>& bytes) {
  bytes.assign(length, 0);
  const ssize_t got = retryOnEintr(
      [&] { return ::pread(fd, bytes.data(), length, static_cast<off_t>(offset)); });
  return got == static_cast<ssize_t>(length);
}

}  // namespace

std::string staticProgramFault(const std::string& what, const std::string& path) {
  const std::string named = what + " " + path;
  UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return named + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return named + " is not a regular file";
  std::vector<uint8_t> header;
  // The class is not known yet, so the shorter 32-bit header is read first; the identification,
  // type and machine fields lie at the same offsets in both classes.
  if (!readAt(fd.get(), 0, kHeaderBytes32, header) || std::memcmp(header.data(), "\177ELF", 4) != 0)
    return named + " is not a program: no ELF file";
  const bool wide = header[kIdentClass] == kClass64;
  if ((!wide && header[kIdentClass] != kClass32) || header[kIdentData] != kLittleEndian)
    return named + " is an ELF file of another byte order or class";
  // The 64-bit fields used below reach to byte 58, past the 52 read so far, so the header is read
  // again at its full 64 bytes.
  if (wide && !readAt(fd.get(), 0, kHeaderBytes64, header))
    return named + " is not a program: its ELF header ends early";
  const uint16_t machine = loadLe16(&header[kMachine]);
  if (machine != kMachineX86_64 && machine != kMachine386)
    return named + " is a program for another processor (ELF machine " + std::to_string(machine) +
           "; the images are for x86 PCs)";
  const uint16_t type = loadLe16(&header[kType]);
  // Shared objects pass because static position-independent programs have that type too; the
  // interpreter test below sorts out the dynamic ones.
  if (type != kTypeExecutable && type != kTypeSharedObject)
    return named + " is not a program: an ELF file of type " + std::to_string(type) +
           " (an object file?)";
  if ((st.st_mode & 0111) == 0) return named + " is not executable (no x permission)";
  const uint64_t tableOffset = wide ? loadLe64(&header[kProgramHeaderOffset64])
                                    : loadLe32(&header[kProgramHeaderOffset32]);
  const uint16_t entrySize = loadLe16(&header[wide ? kProgramHeaderSize64 : kProgramHeaderSize32]);
  const uint16_t entries = loadLe16(&header[wide ? kProgramHeaderCount64 : kProgramHeaderCount32]);
  std::vector<uint8_t> table;
  // An entry needs at least 4 bytes because its type, the one field used, is its first 32-bit
  // word.
  if (entries == 0 || entries > kMostProgramHeaders || entrySize < 4 ||
      !readAt(fd.get(), tableOffset, size_t{entrySize} * entries, table))
    return named + " is not a program: it has no readable program headers";
  // Steps by the size the file states: with 56-byte entries, entry 3 has its type at byte 168. An
  // interpreter segment names the loader the kernel would have to start.
  for (size_t i = 0; i < entries; ++i)
    if (loadLe32(&table[i * entrySize]) == kSegmentInterpreter)
      return named +
             " is linked dynamically: the image has no libraries and no loader; give a static "
             "program (linked with -static)";
  return {};
}

// bytes is changed only on success.
bool readStrippedProgram(const std::string& path, std::vector<uint8_t>& bytes) {
  StagingTree tree;
  std::string error;
  if (!tree.make("make-media-strip", error)) {
    reportProblem(error);
    return false;
  }
  const std::string copy = tree.path() + "/program";
  std::string said;
  // With -o strip writes a new file and leaves path as it was. Its output and errors are collected
  // in said and shown only if it fails.
  const int status = runTool({"strip", "--strip-all", "-o", copy, path}, {}, &said, true);
  if (status != 0) {
    if (!said.empty() && said.back() == '\n') said.pop_back();
    // 127 is what runTool's child exits with when the program cannot be started, hence the hint
    // about binutils.
    reportProblem("strip could not make a stripped copy of " + path +
                  (status == 127 ? " (strip comes with binutils)" : "") +
                  (said.empty() ? "" : ": " + said));
    return false;
  }
  std::string text;
  if (!readWholeFile(copy, text)) {
    reportFileProblem(copy);
    return false;
  }
  bytes.assign(text.begin(), text.end());
  return true;
}

}  // namespace qv::media
