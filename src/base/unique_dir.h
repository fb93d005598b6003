#pragma once
// An owned directory stream: closed when the owner goes.
#include <dirent.h>

#include <memory>

namespace qv {

struct DirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirectoryCloser>;

}  // namespace qv
