/*
 * Removes capabilities with direct prctl, capget and capset calls. Both public narrowing functions
 * shrink the bounding set first and the other sets afterwards, because PR_CAPBSET_DROP needs
 * CAP_SETPCAP in the effective set and narrowSets may take that away. Steps already done are not
 * undone when a later one fails.
 */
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

// Capability n becomes bit n, so {0, 5} gives 0x21; numbers must lie in 0 to 63 for the shift to
// be defined.
uint64_t maskOf(std::span<const int> capabilities) {
  uint64_t mask = 0;
  for (int capability : capabilities) mask |= uint64_t{1} << capability;
  return mask;
}

// Clears the ambient set and narrows the effective and permitted sets to
// kept and the inheritable set to inheritable.
bool narrowSets(uint64_t kept, uint64_t inheritable) {
  // EINVAL is accepted as a kernel that has no ambient set to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int word = 0; word < 2; ++word) {
    const auto keptWord = static_cast<uint32_t>(kept >> (32 * word));
    // ANDing with the sets just read can only remove capabilities, so extra bits in kept grant
    // nothing.
    data[word].effective &= keptWord;
    data[word].permitted &= keptWord;
    data[word].inheritable &= static_cast<uint32_t>(inheritable >> (32 * word));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool keepOnlyCapabilities(std::span<const int> keep, std::span<const int> keepHere) {
  const uint64_t kept = maskOf(keep);
  for (int capability = 0; capability < kCapabilityLimit; ++capability) {
    if (kept & (uint64_t{1} << capability)) continue;
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return false;
    }
  }
  return narrowSets(kept | maskOf(keepHere), kept);
}

bool dropCapabilities(std::span<const int> drop) {
  for (int capability : drop)
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  const uint64_t kept = ~maskOf(drop);
  return narrowSets(kept, kept);
}

bool inBoundingSet(int capability) {
  return ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1;
}

}  // namespace qv
