// The tools' shared command-line layer: options from the table, lists that
// end at the next option, operands, and the one-line reasons of bad usage.
#include "tool_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

int noRun(const ToolRun&, const ParsedArguments&) { return 0; }

// The names are chosen to collide: number is also the start of numbers, while show alone begins
// with "sh". In the synopsis an indented line continues the form above it, and an unindented one
// starts a new form.
const ToolCommand kCommand{
    "make",
    "make something",
    "--name NAME [--tag T]... [--files FILE...] [-o FILE] [--quiet] [ARG...]\n"
    "  [--number N]\n"
    "--show NAME",
    "Makes something.\n",
    {{"name", 0, OptionKind::Value, "NAME", "its name"},
     {"tag", 0, OptionKind::Repeated, "T", "a tag (repeatable)"},
     {"files", 0, OptionKind::List, "FILE", "the files"},
     {"output", 'o', OptionKind::Value, "FILE", "where it goes"},
     {"quiet", 'q', OptionKind::Flag, nullptr, "say nothing"},
     {"number", 0, OptionKind::Value, "N", "a number"},
     {"numbers", 0, OptionKind::Flag, nullptr, "numbers too"},
     {"show", 0, OptionKind::Value, "NAME", "show one"}},
    "Notes.\n",
    noRun};

// Parses args as if they followed the command name, which takes the place of argv[0].
bool parse(std::vector<std::string> args, ParsedArguments& out, std::string& error) {
  args.insert(args.begin(), "make");
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so the name has to be inserted before this
  // loop; growing args later could move them. They are valid only until parse returns.
  for (auto& a : args) argv.push_back(a.data());
  return parseCommandArguments(kCommand, static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(ToolCommandLine, OptionsListsAndOperands) {
  ParsedArguments a;
  std::string error;
  // Covers both spellings of a long option's value, --tag=a and --tag b. The second --files adds
  // to the first list instead of replacing it or counting as given twice.
  ASSERT_TRUE(parse({"--name", "x", "--tag=a", "--tag", "b", "--files", "f1", "f2", "-o", "out", "-q",
                     "--files", "f3", "--number", "7", "--sh", "s", "--", "--files", "-q"},
                    a, error))
      << error;
  EXPECT_EQ(a.value("name"), "x");
  EXPECT_EQ(a.values("tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.values("files"), (std::vector<std::string>{"f1", "f2", "f3"})) << "a list ends at the next option";
  EXPECT_EQ(a.value("output"), "out");
  EXPECT_TRUE(a.has("quiet"));
  EXPECT_EQ(a.value("number"), "7") << "an exact name wins over a longer one";
  EXPECT_EQ(a.value("show"), "s") << "--sh is the unique start of --show";
  EXPECT_EQ(a.operands(), (std::vector<std::string>{"--files", "-q"})) << "after --, options are operands";

  // Operands may stand between options. The list opened by --files=g1 goes on with g2 and stops at
  // --quiet; as that flag takes no value, op3 is an operand again and not a third file.
  ParsedArguments b;
  ASSERT_TRUE(parse({"op1", "--name=y", "op2", "-oout", "--files=g1", "g2", "--quiet", "op3"}, b, error)) << error;
  EXPECT_EQ(b.operands(), (std::vector<std::string>{"op1", "op2", "op3"}));
  EXPECT_EQ(b.values("files"), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(b.value("output"), "out");
  EXPECT_FALSE(b.has("tag"));
  // An absent option reads as an empty string, so only has() can tell it from one given an empty
  // value.
  EXPECT_EQ(b.value("tag"), "");

  ParsedArguments c;
  ASSERT_TRUE(parse({"--name", "-1", "--help"}, c, error)) << error;
  EXPECT_EQ(c.value("name"), "-1") << "a value may begin with '-'";
  EXPECT_TRUE(c.has(kHelpAsked));
  // The request for help is stored under its own key, not under the option's name, which the
  // command's table does not contain.
  EXPECT_FALSE(c.has("help"));
}

TEST(ToolCommandLine, BadUsageIsOneLine) {
  // A missing value is reported with the spelling that was typed, '-o', but a repeated option with
  // its long name, even when it was first given as -q. An ambiguous start lists every name it
  // could mean.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--name"}, "option '--name' needs a value"},
      {{"-o"}, "option '-o' needs a value"},
      {{"--quiet=yes"}, "option '--quiet' takes no value"},
      {{"--name", "a", "--name", "b"}, "option '--name' given twice"},
      {{"-q", "--quiet"}, "option '--quiet' given twice"},
      {{"--num"}, "option '--num' is ambiguous (--number, --numbers)"},
      {{"--files", "--quiet"}, "option '--files' needs at least one FILE"},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case, so no option or message from the one before can affect the
    // result.
    ParsedArguments a;
    std::string error;
    EXPECT_FALSE(parse(c.args, a, error)) << c.args[0];
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

TEST(ToolCommandLine, HelpAndSynopsis) {
  const ToolDescription tool{"maker", "makes things", false, {kCommand}};
  // Each form becomes a single line here: the indented [--number N] is joined to the line before
  // it with one space.
  EXPECT_EQ(synopsisForms(tool, kCommand),
            (std::vector<std::string>{
                "maker make --name NAME [--tag T]... [--files FILE...] [-o FILE] [--quiet] [ARG...] [--number N]",
                "maker make --show NAME"}));
  // The help text keeps the line break instead. The continuation is indented by 18 columns, the
  // width of "Usage: maker make ", so it lines up with the first option. The usage part ends at
  // the first empty line.
  const std::string help = commandHelp(tool, kCommand);
  EXPECT_EQ(help.substr(0, help.find("\n\n")),
            "Usage: maker make --name NAME [--tag T]... [--files FILE...] [-o FILE] [--quiet] [ARG...]\n"
            "                  [--number N]\n"
            "   or: maker make --show NAME");
  // Options without a short letter are indented by six columns, the width of "  -o, ", so the long
  // names line up, and the descriptions start after 28 columns. The --help line appears although
  // the table has no such entry.
  for (const char* line : {"\nMakes something.\n", "\nOptions:\n", "\n      --name NAME           its name\n",
                           "\n      --files FILE...       the files\n", "\n  -o, --output FILE         where it goes\n",
                           "\n  -h, --help                show this help\n", "\nNotes.\n"})
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  const std::string overview = toolHelp(tool);
  EXPECT_NE(overview.find("\n  make   make something\n"), std::string::npos) << overview;
}

}  // namespace
}  // namespace qv
