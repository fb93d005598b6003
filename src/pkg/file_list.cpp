#include "pkg/file_list.h"

#include <string_view>

#include "base/io.h"

namespace qv {

FileList& FileList::operator=(std::initializer_list<std::string> paths) {
  clear();
  paths_ = paths;
  return *this;
}

void FileList::assignText(std::string text) {
  paths_.clear();
  text_ = std::move(text);
  file_.clear();
  pending_ = true;
}

void FileList::assignFile(std::string path) {
  paths_.clear();
  text_.clear();
  file_ = std::move(path);
  pending_ = true;
}

std::pair<FileList::const_iterator, bool> FileList::insert(const std::string& path) {
  return paths().insert(path);
}

std::pair<FileList::const_iterator, bool> FileList::insert(std::string&& path) {
  return paths().insert(std::move(path));
}

void FileList::clear() {
  paths_.clear();
  text_.clear();
  file_.clear();
  pending_ = false;
}

const FileList::Paths& FileList::paths() const {
  if (pending_) {
    pending_ = false;
    if (!file_.empty() && !readWholeFile(file_, text_)) text_.clear();
    file_ = std::string();
    // The list was written in name order, so each path goes in at the end:
    // with the end as the hint that takes no search. A list out of order
    // still comes out whole and ordered, only slower.
    std::string_view rest = text_;
    std::string path;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) continue;
      path.clear();
      if (line[0] != '/') path += '/';
      path += line;
      paths_.emplace_hint(paths_.end(), path);
    }
    text_ = std::string();
  }
  return paths_;
}

FileList::Paths& FileList::paths() {
  const FileList& self = *this;
  self.paths();
  return paths_;
}

}  // namespace qv
