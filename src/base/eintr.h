#pragma once
// The one place that repeats an interrupted system call. errno is left as the
// call set it. close() is never retried (its descriptor is gone either way).
#include <cerrno>

namespace qv {

template <typename Call>
auto retryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace qv
