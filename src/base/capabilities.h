#pragma once
// Narrowing a root process's capabilities before it runs programs it does
// not trust: every capability not in keep leaves the bounding set (so no
// program executed later can regain it), and the effective, permitted,
// inheritable and ambient sets.
#include <cstdint>
#include <span>

namespace qv {

// Capability numbers as <linux/capability.h> gives them. keepHere stay in
// this process's effective and permitted sets (and its children's) but
// leave the bounding set: a program it executes does not get them. False
// with errno set when a step fails; the process may then hold more than
// asked.
bool keepOnlyCapabilities(std::span<const int> keep, std::span<const int> keepHere = {});

// Takes the capabilities out of every set, the bounding set included, and
// clears the ambient set. False with errno set when a step fails.
bool dropCapabilities(std::span<const int> drop);

// True when the capability is in the calling process's bounding set.
bool inBoundingSet(int capability);

}  // namespace qv
