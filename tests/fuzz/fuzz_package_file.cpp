// Package files are outside input: the reader, the header parser, the files
// part decoder and the signature check must survive anything.
#include <cstddef>
#include <cstdint>

#include "package_examination.h"
#include "pkgfile/package_public_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::inspectPackageBytes(data, size, qv::packagePublicKey().data());
  return 0;
}
