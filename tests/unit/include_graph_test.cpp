// The folders of src/ include one another one way only, from the start-up
// down to the shared helpers:
//
//   init → network, localinstall → process → disk → ui → pkg → pkgfile → base
//
// Every `#include "FOLDER/..."` of a file under src/ that names another of
// its folders is an edge; each must be one the table below allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The folders each folder may include besides itself. A folder sees only
// those below it; network and localinstall, side by side, see neither the
// other.
const std::map<std::string, std::set<std::string>> kAllowedIncludes = {
    {"init", {"network", "localinstall", "process", "disk", "ui", "pkg", "pkgfile", "base"}},
    {"network", {"process", "disk", "ui", "pkg", "pkgfile", "base"}},
    {"localinstall", {"process", "disk", "ui", "pkg", "pkgfile", "base"}},
    {"process", {"disk", "ui", "pkg", "pkgfile", "base"}},
    {"disk", {"ui", "pkg", "pkgfile", "base"}},
    {"ui", {"pkg", "pkgfile", "base"}},
    {"pkg", {"pkgfile", "base"}},
    {"pkgfile", {"base"}},
    {"base", {}},
};

struct IncludeEdge {
  std::string file;  // relative to src/
  int line = 0;
  std::string from;
  std::string to;
  std::string text;  // the include line
};

// The folder an include line names first ("pkg" of `#include "pkg/file_plan.h"`),
// or "" when the line includes nothing by a quoted folder path.
std::string includedFolder(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || line[at] != '"') return "";
  size_t slash = line.find('/', at + 1);
  size_t close = line.find('"', at + 1);
  if (slash == std::string::npos || close == std::string::npos || slash > close) return "";
  return line.substr(at + 1, slash - at - 1);
}

std::string sourceRoot() { return test::sourcePath("src"); }

std::set<std::string> sourceFolders() {
  std::set<std::string> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(sourceRoot()))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  return folders;
}

// Every edge from one folder of src/ to another, over all files below it.
std::vector<IncludeEdge> includeEdges(const std::set<std::string>& folders) {
  std::vector<IncludeEdge> edges;
  const fs::path root = sourceRoot();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(root);
    if (relative.begin() == relative.end() || std::next(relative.begin()) == relative.end()) continue;
    const std::string from = relative.begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string to = includedFolder(line);
      if (to.empty() || to == from || !folders.count(to)) continue;
      edges.push_back({relative.string(), number, from, to, line});
    }
  }
  return edges;
}

TEST(IncludeGraph, IncludeLinesAreRead) {
  struct Case {
    const char* line;
    const char* folder;
  };
  const Case cases[] = {
      {"#include \"pkg/file_plan.h\"", "pkg"},
      {"  #  include \"disk/install_context.h\"  // the context", "disk"},
      {"#include \"sandbox.h\"", ""},
      {"#include <sys/wait.h>", ""},
      {"// #include \"init/start_up.h\"", ""},
      {"#pragma once", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(includedFolder(c.line), c.folder) << c.line;
}

TEST(IncludeGraph, EveryFolderHasItsPlaceInTheOrder) {
  for (const std::string& folder : sourceFolders())
    EXPECT_TRUE(kAllowedIncludes.count(folder)) << "src/" << folder << "/ has no place in the include order";
}

TEST(IncludeGraph, TheOrderHasNoCycle) {
  // Depth-first over the table; a folder met again on the current path closes a cycle.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    state[folder] = 1;
    path.push_back(folder);
    auto allowed = kAllowedIncludes.find(folder);
    if (allowed != kAllowedIncludes.end()) {
      for (const std::string& below : allowed->second) {
        if (state[below] == 1) {
          std::string cycle;
          for (const std::string& step : path) cycle += step + " → ";
          ADD_FAILURE() << "cycle: " << cycle << below;
        } else if (state[below] == 0) {
          visit(below);
        }
      }
    }
    path.pop_back();
    state[folder] = 2;
  };
  for (const auto& [folder, allowed] : kAllowedIncludes)
    if (state[folder] == 0) visit(folder);
}

TEST(IncludeGraph, EveryIncludeRunsDownTheOrder) {
  const std::set<std::string> folders = sourceFolders();
  ASSERT_TRUE(folders.count("base")) << sourceRoot();
  const std::vector<IncludeEdge> edges = includeEdges(folders);
  EXPECT_FALSE(edges.empty());
  for (const IncludeEdge& edge : edges) {
    auto allowed = kAllowedIncludes.find(edge.from);
    if (allowed == kAllowedIncludes.end()) continue;  // told by EveryFolderHasItsPlaceInTheOrder
    EXPECT_TRUE(allowed->second.count(edge.to))
        << "src/" << edge.file << ":" << edge.line << ": " << edge.from << " → " << edge.to
        << " runs against the include order (" << edge.text << ")";
  }
}

}  // namespace
}  // namespace qv
