// The network installation's two text rules: what of the floppy's label
// line is sent, and which file names are configuration scripts.
#include <gtest/gtest.h>

#include <string>

#include "network/network_installation.h"

namespace qv {
namespace {

TEST(MachineLabel, OnlyLettersDigitsAndPunctuationAreKept) {
  struct Case {
    std::string line, label;
  } cases[] = {
      {"lab 7\r\n", "lab7"},
      {"", "Quorvant"},
      {" \t\r\n", "Quorvant"},
      {"r\xe4um-3", "rum-3"},  // not ASCII
      {"edge/12:north_a", "edge/12:north_a"},
      {std::string(70, 'x'), std::string(63, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanMachineLabel(c.line), c.label) << c.line;
}

TEST(ConfigurationScript, FiveToThirtyOneCharactersEndingInScr) {
  struct Case {
    std::string name;
    bool script;
  } cases[] = {
      {"a.scr", true},
      {"autorun.scr", true},
      {".scr", false},
      {std::string(27, 'x') + ".scr", true},   // 31
      {std::string(28, 'x') + ".scr", false},  // 32
      {"site.SCR", false},
      {"site.scr.lpk", false},
      {"base.lpk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isConfigurationScriptName(c.name), c.script) << c.name;
}

}  // namespace
}  // namespace qv
