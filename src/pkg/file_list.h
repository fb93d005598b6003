#pragma once
// The installed paths of a package, in name order. A list loaded from the
// database stays the text it was read as until something asks for its
// paths: an install reads every installed package's list, but turns into
// paths only those of the packages it removes or replaces.
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "pkg/name_order.h"

namespace qv {

class FileList {
 public:
  using Paths = std::set<std::string, NameLess>;
  using const_iterator = Paths::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string;

  FileList() = default;
  FileList(std::initializer_list<std::string> paths) : paths_(paths) {}
  FileList& operator=(std::initializer_list<std::string> paths);

  // Replaces the list by the lines of a database "files" text: one path a
  // line (the last line may lack its "\n"), empty lines skipped, a "/" put
  // in front of a line that lacks one.
  void assignText(std::string text);
  // The same with the text of a file, read when the paths are first needed
  // (a file that cannot be read then gives an empty list). For a file that
  // nothing changes meanwhile: an entry's list while its install runs.
  void assignFile(std::string path);

  std::pair<const_iterator, bool> insert(const std::string& path);
  std::pair<const_iterator, bool> insert(std::string&& path);
  void clear();

  const_iterator begin() const { return paths().begin(); }
  const_iterator end() const { return paths().end(); }
  const_iterator find(const std::string& path) const { return paths().find(path); }
  size_t count(const std::string& path) const { return paths().count(path); }
  bool empty() const { return paths().empty(); }
  size_t size() const { return paths().size(); }

 private:
  // The paths, with pending text turned into paths first.
  const Paths& paths() const;
  Paths& paths();

  mutable Paths paths_;
  mutable std::string text_;  // lines not yet turned into paths_
  mutable std::string file_;  // where text_ is still to be read from
  mutable bool pending_ = false;
};

}  // namespace qv
