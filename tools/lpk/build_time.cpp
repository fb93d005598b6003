/*
 * Reads 32-bit numbers from text and picks a package's build time from the first source that is
 * set: the option, the environment, then the clock.
 */
#include "build_time.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qv {

// The included header's extern declaration gives this const external linkage; without it the other
// commands could not link to it.
const char kVersionForm[] =
    "a version is MAJOR.MINOR, MAJOR.MINOR.N, or MAJOR.MINOR followed by alphaN, betaN or rcN, "
    "each number 0 to 255: 6.40, 6.40.5, 7.1beta3, 6.41rc2";

bool parseUnsigned32(const std::string& text, uint32_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  // strtoull does not clear errno, so an old ERANGE would look like an overflow.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // Refuses trailing text such as 12x and values above the range such as 4294967296; value is then
  // unchanged.
  if (*end != '\0' || errno != 0 || v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool buildTimeOf(const ParsedArguments& arguments, uint32_t& buildTime, std::string& error) {
  if (arguments.has("build-time")) {
    if (parseUnsigned32(arguments.value("build-time"), buildTime)) return true;
    error = "bad --build-time '" + arguments.value("build-time") + "': seconds since 1970, 0 to 4294967295";
    return false;
  }
  // A variable that is set but malformed, or empty, is an error and does not fall through to the
  // clock.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    if (parseUnsigned32(epoch, buildTime)) return true;
    error = std::string("bad SOURCE_DATE_EPOCH '") + epoch + "': seconds since 1970, 0 to 4294967295";
    return false;
  }
  buildTime = static_cast<uint32_t>(std::time(nullptr));
  return true;
}

}  // namespace qv
