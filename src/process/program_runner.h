#pragma once
// Programs of the freshly installed system, run in a child process with
// "/flash" as its root, standard input on "/dev/null" and standard output and
// error on childOutputDevice.
#include <cstddef>

namespace qv {

// The argument vector holds the path, at most 14 arguments and the null end.
constexpr size_t kMaxProgramArguments = 14;

// Runs path (resolved inside "/flash") with the arguments and the current
// environment, and waits for it. Returns the raw wait status (exit status
// 127: the root could not be changed or the program not started), or -1.
int runProgramVector(const char* path, const char* const* arguments, size_t count);

template <typename... Arguments>
int runProgram(const char* path, Arguments... arguments) {
  static_assert(sizeof...(Arguments) <= kMaxProgramArguments, "at most 14 arguments follow the path");
  const char* list[] = {arguments..., nullptr};
  return runProgramVector(path, list, sizeof...(Arguments));
}

}  // namespace qv
