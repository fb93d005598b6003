#pragma once
// The forward-only reader of package files: one typed part at a time as a
// bounded input, a running SHA-1 digest over what it reads, and an optional
// byte-for-byte copy of everything it takes from its source.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "pkgfile/byte_stream.h"
#include "pkgfile/sha1.h"

namespace qv {

constexpr uint32_t kPackageMagic = 0xBAD0F11E;
constexpr uint32_t kSecondKindMagic = 0xA1100FFB;
constexpr size_t kFileHeaderSize = 8;
constexpr size_t kPartHeaderSize = 6;

enum PartType : int {
  kPartHeader = 1,
  kPartDescription = 2,
  kPartDependencies = 3,
  kPartFiles = 4,
  kPartSignature = 9,
  kPartArchitecture = 16,
  kPartConflicts = 17,
  kPartBundleHeader = 18,
  kPartProvides = 19,
  kPartOptionalMembers = 20,
  kPartKeptImage = 21,
  kPartText23 = 23,
  kPartText24 = 24,
};

class PackageFileReader {
 public:
  // Reads the 8-byte file header at once; on a short read or an unknown magic
  // the reader is failed from the start. source and copyTarget stay the
  // caller's; copyTarget may be null.
  PackageFileReader(ByteSource& source, bool hashing, ByteSink* copyTarget);
  // Convenience: a reader on a descriptor (and an optional copy descriptor, -1 for none).
  PackageFileReader(int fd, bool hashing, int copyFd = -1);
  ~PackageFileReader();
  PackageFileReader(const PackageFileReader&) = delete;
  PackageFileReader& operator=(const PackageFileReader&) = delete;

  void acceptParts(std::initializer_list<int> types);
  void acceptPart(int type);
  // The next part of an accepted type, or -1 at the end or after a failure.
  int nextPart();

  int partType() const { return partType_; }
  uint32_t partLength() const { return partLength_; }
  uint64_t partStart() const { return partStart_; }
  uint64_t totalLength() const { return totalLength_; }
  uint32_t magic() const { return magic_; }
  bool isSecondKind() const { return magic_ == kSecondKindMagic; }
  uint32_t position() const { return partLength_ - remaining_; }
  uint32_t remaining() const { return remaining_; }
  bool good() const { return !failed_; }
  bool failed() const { return failed_; }
  bool atEnd() const { return atEnd_; }
  bool hashing() const { return hashing_; }

  // Exactly n bytes; with fewer left it takes what remains and fails.
  // Returns the count taken.
  size_t read(uint8_t* buffer, size_t n);
  // Up to n bytes of what is buffered or can be read without waiting for more
  // than one read of the source; 0 at the end of the part.
  size_t readSome(uint8_t* buffer, size_t n);
  // One byte, or -1 at the end of the part (which fails the stream).
  int get();
  // The next byte without taking it, or -1 at the end of the part.
  int peek();
  // Gives the last byte taken back; false before the start of the part.
  bool putBack();
  // The whole rest of the current part as text.
  bool readRest(std::string& out);

  // Finishes the running digest: it becomes the last finished digest.
  const Sha1::Digest& finishDigest();
  const Sha1::Digest& lastDigest() const { return lastDigest_; }

  // Checks the signature part the reader stands at against the built-in key
  // (see signature_check.h). The installer needs only the outcome; the tools
  // also want the reason, given in fault when it is not null.
  enum class SignatureFault { None, NotHashing, ShortPart, Truncated, DigestDiffers, Invalid };
  bool verifySignature();
  bool verifySignature(const uint8_t publicKey[32], SignatureFault* fault = nullptr);

 private:
  // Takes up to n content bytes (never past the part); with waitForAll it
  // keeps reading the source until n bytes or its end.
  size_t take(uint8_t* buffer, size_t n, bool waitForAll, bool hashThis = true);
  // Takes n bytes of the source itself (headers), bypassing the part bounds.
  size_t takeRaw(uint8_t* buffer, size_t n);
  void readFileHeader();
  bool fill();
  void account(const uint8_t* data, size_t n, bool hashThis);
  bool skipRemaining();
  void fail() { failed_ = true; }

  std::unique_ptr<ByteSource> ownedSource_;
  std::unique_ptr<ByteSink> ownedSink_;
  ByteSource& source_;
  ByteSink* copyTarget_;
  bool hashing_;

  uint32_t magic_ = 0;
  uint64_t totalLength_ = 0;
  std::array<uint64_t, 1024> accepted_{};  // one bit per 16-bit part type
  int partType_ = -1;
  uint64_t partStart_ = 0;
  uint32_t partLength_ = 0;
  uint32_t remaining_ = 0;
  bool failed_ = false;
  bool atEnd_ = false;

  Sha1 sha_;
  Sha1::Digest lastDigest_{};
  uint32_t putbackCount_ = 0;

  // Read-ahead buffer of the source; buffer_[0] keeps the last byte taken so
  // that one byte can always be given back.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferStart_ = 0;
  size_t bufferEnd_ = 0;
};

}  // namespace qv
