#pragma once
// Whole reads and writes on descriptors, repeating on EINTR and short transfers.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Reads until n bytes or end of file; returns the count read, -1 on error.
ssize_t readFully(int fd, void* buffer, size_t n);
// Writes all n bytes; false on error.
bool writeFully(int fd, const void* buffer, size_t n);
// Reads a whole file into text; false on error (errno set).
bool readWholeFile(const std::string& path, std::string& out);
// perror-style report on standard error: "what: description".
void reportSystemError(const char* what);

}  // namespace qv
