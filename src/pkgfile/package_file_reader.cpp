/*
 * Walks a package front to back through one read-ahead buffer. nextPart passes over what is left
 * of the current part, takes the next part header and sets remaining_, which then bounds the
 * content reads. Content goes through take, which hands each piece to account for hashing and
 * copying; headers go through takeRaw, and the calling method hashes or copies them itself. Part
 * types must be accepted before nextPart returns them. failed_ is never cleared, so after a
 * failure nextPart and the reads deliver nothing more.
 */
#include "pkgfile/package_file_reader.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "pkgfile/package_public_key.h"
#include "pkgfile/signature_check.h"

namespace qv {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Skipping with hashing or copying goes through pieces of this size.
constexpr size_t kSkipPiece = 16 * 1024;

}  // namespace

// source_ and copyTarget_ refer to the owned objects, so the class must keep declaring those
// first: members are initialised in declaration order.
PackageFileReader::PackageFileReader(int fd, bool hashing, int copyFd)
    : ownedSource_(std::make_unique<FdSource>(fd)),
      ownedSink_(copyFd >= 0 ? std::make_unique<FdSink>(copyFd) : nullptr),
      source_(*ownedSource_),
      copyTarget_(ownedSink_.get()),
      hashing_(hashing),
      buffer_(new uint8_t[kBufferSize]) {
  readFileHeader();
}

PackageFileReader::PackageFileReader(ByteSource& source, bool hashing, ByteSink* copyTarget)
    : source_(source),
      copyTarget_(copyTarget),
      hashing_(hashing),
      buffer_(new uint8_t[kBufferSize]) {
  readFileHeader();
}

void PackageFileReader::readFileHeader() {
  // Copied, never hashed.
  uint8_t header[kFileHeaderSize];
  size_t got = takeRaw(header, sizeof header);
  if (copyTarget_ && got > 0) copyTarget_->write(header, got);
  partStart_ = kFileHeaderSize;
  if (got < sizeof header) {
    fail();
    return;
  }
  magic_ = loadLe32(header);
  // Widened before the addition so that a stored length near 4 GiB does not wrap; a stored 100
  // gives 108.
  totalLength_ = static_cast<uint64_t>(loadLe32(header + 4)) + kFileHeaderSize;
  if (magic_ != kPackageMagic && magic_ != kSecondKindMagic) fail();
}

PackageFileReader::~PackageFileReader() = default;

void PackageFileReader::acceptPart(int type) {
  if (type < 0 || type > 0xffff) return;
  // Type 65 sets bit 1 of word 1; nextPart tests the same position.
  accepted_[static_cast<size_t>(type) / 64] |= uint64_t{1} << (type % 64);
}

void PackageFileReader::acceptParts(std::initializer_list<int> types) {
  for (int type : types) acceptPart(type);
}

// Called only when the buffer is used up, so moving one byte to the front loses no unread data.
bool PackageFileReader::fill() {
  // Keep the last byte taken in front so that it can be given back.
  if (bufferStart_ > 0) {
    buffer_[0] = buffer_[bufferStart_ - 1];
    bufferStart_ = 1;
    bufferEnd_ = 1;
  }
  ssize_t got = source_.read(buffer_.get() + bufferEnd_, kBufferSize - bufferEnd_);
  if (got <= 0) return false;
  bufferEnd_ += static_cast<size_t>(got);
  return true;
}

// A short count means the source gave no more; the caller decides whether that is a failure.
size_t PackageFileReader::takeRaw(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (bufferStart_ == bufferEnd_ && !fill()) break;
    size_t piece = std::min(n - done, bufferEnd_ - bufferStart_);
    std::memcpy(out + done, buffer_.get() + bufferStart_, piece);
    bufferStart_ += piece;
    done += piece;
  }
  return done;
}

void PackageFileReader::account(const uint8_t* data, size_t n, bool hashThis) {
  // Bytes given back and taken again were hashed and copied the first time.
  size_t again = std::min<size_t>(n, putbackCount_);
  // With one byte given back and ten taken now, only the last nine are hashed and copied.
  putbackCount_ -= static_cast<uint32_t>(again);
  data += again;
  n -= again;
  if (n == 0) return;
  if (hashing_ && hashThis) sha_.update(data, n);
  if (copyTarget_) copyTarget_->write(data, n);
}

size_t PackageFileReader::take(uint8_t* out, size_t n, bool waitForAll, bool hashThis) {
  n = std::min<size_t>(n, remaining_);
  size_t done = 0;
  while (done < n) {
    if (bufferStart_ == bufferEnd_) {
      // Without waitForAll, a take that already has bytes stops here instead of reading the source
      // again.
      if (done > 0 && !waitForAll) break;
      if (!fill()) break;
    }
    size_t piece = std::min(n - done, bufferEnd_ - bufferStart_);
    const uint8_t* from = buffer_.get() + bufferStart_;
    // skipRemaining passes null: the bytes are dropped but still accounted for.
    if (out) std::memcpy(out + done, from, piece);
    account(from, piece, hashThis);
    bufferStart_ += piece;
    done += piece;
  }
  remaining_ -= static_cast<uint32_t>(done);
  return done;
}

bool PackageFileReader::skipRemaining() {
  if (remaining_ == 0) return true;
  // Nothing needs to see the bytes here, so with 100 remaining and 30 buffered, 30 are dropped and
  // the source skips 70. If the source cannot skip, the loop below reads them instead.
  if (!hashing_ && !copyTarget_) {
    size_t buffered = std::min<size_t>(remaining_, bufferEnd_ - bufferStart_);
    bufferStart_ += buffered;
    remaining_ -= static_cast<uint32_t>(buffered);
    putbackCount_ = 0;
    if (remaining_ == 0) return true;
    if (source_.skipForward(remaining_)) {
      // The byte kept for putback no longer precedes the source's position.
      bufferStart_ = bufferEnd_ = 0;
      remaining_ = 0;
      return true;
    }
  }
  while (remaining_ > 0) {
    size_t piece = std::min<size_t>(remaining_, kSkipPiece);
    if (take(nullptr, piece, true) < piece) return false;
  }
  return true;
}

int PackageFileReader::nextPart() {
  for (;;) {
    if (failed_) {
      partType_ = -1;
      return -1;
    }
    if (!skipRemaining()) {
      fail();
      partType_ = -1;
      return -1;
    }
    // Moves to the end of the old content; the header size is added below. A first part starts at
    // 8 + 0 + 6 = 14, and if it holds 20 bytes the next starts at 40.
    partStart_ += partLength_;
    partLength_ = 0;
    putbackCount_ = 0;
    uint8_t header[kPartHeaderSize];
    if (takeRaw(header, sizeof header) < sizeof header) {
      // The end of the source sets failed_ too; atEnd_ tells it apart from a part that was cut
      // short.
      if (hashing_) lastDigest_ = sha_.finish();
      partType_ = -1;
      atEnd_ = true;
      fail();
      return -1;
    }
    if (copyTarget_) copyTarget_->write(header, sizeof header);
    int type = loadLe16(header);
    if (hashing_) {
      // finish also resets the hash, so lastDigest_ covers what came before this header and the
      // new digest begins with the header itself.
      if (type == kPartHeader) lastDigest_ = sha_.finish();
      sha_.update(header, sizeof header);
    }
    partStart_ += kPartHeaderSize;
    partLength_ = remaining_ = loadLe32(header + 2);
    if (accepted_[static_cast<size_t>(type) / 64] & (uint64_t{1} << (type % 64))) {
      partType_ = type;
      return type;
    }
    partType_ = type;  // current, though not handed out
  }
}

size_t PackageFileReader::read(uint8_t* out, size_t n) {
  if (failed_) return 0;
  size_t got = take(out, n, true);
  // Unlike readSome, asking for more than the part holds fails the reader for good.
  if (got < n) fail();
  return got;
}

size_t PackageFileReader::readSome(uint8_t* out, size_t n) {
  if (failed_) return 0;
  return take(out, n, false);
}

int PackageFileReader::get() {
  uint8_t byte;
  if (read(&byte, 1) != 1) return -1;
  return byte;
}

int PackageFileReader::peek() {
  if (failed_ || remaining_ == 0) return -1;
  if (bufferStart_ == bufferEnd_ && !fill()) return -1;
  return buffer_[bufferStart_];
}

bool PackageFileReader::putBack() {
  // Equal counts mean nothing of this part has been taken, so the byte in front belongs to the
  // part header and must stay there.
  if (failed_ || remaining_ >= partLength_ || bufferStart_ == 0) return false;
  --bufferStart_;
  ++remaining_;
  if (hashing_ || copyTarget_) ++putbackCount_;
  return true;
}

bool PackageFileReader::readRest(std::string& out) {
  out.clear();
  uint8_t chunk[4096];
  // The text grows by bytes actually read, so a large declared length alone allocates nothing.
  while (remaining_ > 0) {
    size_t want = std::min<size_t>(remaining_, sizeof chunk);
    size_t got = read(chunk, want);
    out.append(reinterpret_cast<const char*>(chunk), got);
    if (got < want) return false;
  }
  return !failed_;
}

const Sha1::Digest& PackageFileReader::finishDigest() {
  lastDigest_ = sha_.finish();
  return lastDigest_;
}

bool PackageFileReader::verifySignature() {
  return verifySignature(packagePublicKey().data());
}

bool PackageFileReader::verifySignature(const uint8_t publicKey[32], SignatureFault* fault) {
  auto result = [fault](SignatureFault f) {
    if (fault) *fault = f;
    return f == SignatureFault::None;
  };
  if (!hashing_ || partType_ != kPartSignature) return result(SignatureFault::NotHashing);
  // Finished before the signature is taken: the digest includes this part's header, which nextPart
  // hashed, but not the signature, which is taken below with hashing off.
  const Sha1::Digest& digest = finishDigest();
  if (failed_ || remaining_ < kSignatureSize) return result(SignatureFault::ShortPart);
  uint8_t signature[kSignatureSize];
  if (take(signature, sizeof signature, true, false) < sizeof signature) {
    fail();
    return result(SignatureFault::Truncated);
  }
  // The signature opens with the plain digest, so a changed package is reported as DigestDiffers
  // without evaluating the equation.
  if (std::memcmp(signature, digest.data(), digest.size()) != 0)
    return result(SignatureFault::DigestDiffers);
  if (!checkSignatureEquation(digest.data(), signature, publicKey))
    return result(SignatureFault::Invalid);
  return result(SignatureFault::None);
}

}  // namespace qv
