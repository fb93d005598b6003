#include "byte_size.h"

#include <cerrno>
#include <cstdlib>

namespace qv::media {

uint64_t parseByteSize(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return 0;
  unsigned shift = 0;
  const std::string suffix = end;
  if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (suffix == "G" || suffix == "g")
    shift = 30;
  else if (suffix == "T" || suffix == "t")
    shift = 40;
  else if (!suffix.empty())
    return 0;
  if (number > (~0ull >> shift)) return 0;
  return static_cast<uint64_t>(number) << shift;
}

}  // namespace qv::media
