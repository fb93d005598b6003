#include "base/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qv {

namespace {

// The kernel's capability numbers run below 64: two 32-bit words.
constexpr int kCapabilityLimit = 64;

}  // namespace

bool keepOnlyCapabilities(std::span<const int> keep, std::span<const int> keepHere) {
  uint64_t kept = 0, here = 0;
  for (int capability : keep) kept |= uint64_t{1} << capability;
  for (int capability : keepHere) here |= uint64_t{1} << capability;
  for (int capability = 0; capability < kCapabilityLimit; ++capability) {
    if (kept & (uint64_t{1} << capability)) continue;
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return false;
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int word = 0; word < 2; ++word) {
    const auto mask = static_cast<uint32_t>(kept >> (32 * word));
    const auto hereMask = static_cast<uint32_t>((kept | here) >> (32 * word));
    data[word].effective &= hereMask;
    data[word].permitted &= hereMask;
    data[word].inheritable &= mask;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool dropCapabilities(std::span<const int> drop) {
  uint64_t dropped = 0;
  for (int capability : drop) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    dropped |= uint64_t{1} << capability;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int word = 0; word < 2; ++word) {
    const auto mask = ~static_cast<uint32_t>(dropped >> (32 * word));
    data[word].effective &= mask;
    data[word].permitted &= mask;
    data[word].inheritable &= mask;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

bool inBoundingSet(int capability) {
  return ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1;
}

}  // namespace qv
