// The README's synopses of lpk, install-server and make-media are what their
// --help says: the same forms, word for word.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "test_support.h"

namespace qv {
namespace {

using test::runCommand;

std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The forms of a README code block that follows the heading: a line that
// begins with the tool's name starts one, an indented line continues it.
std::vector<std::string> readmeForms(const std::string& heading, const std::string& tool) {
  auto bytes = test::readFile(test::sourcePath("README.md"));
  std::string readme(bytes.begin(), bytes.end());
  size_t at = readme.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  size_t open = readme.find("\n```\n", at);
  size_t close = readme.find("\n```\n", open + 4);
  std::istringstream block(readme.substr(open + 5, close - open - 5));
  std::vector<std::string> forms;
  std::string line;
  while (std::getline(block, line)) {
    if (line.rfind(tool + " ", 0) == 0)
      forms.push_back(words(line));
    else if (!forms.empty() && !line.empty() && line[0] == ' ')
      forms.back() += " " + words(line);
  }
  return forms;
}

// The "Usage:" and "or:" forms at the top of a help text, with their
// continuation lines.
std::vector<std::string> helpForms(const std::string& help) {
  std::istringstream in(help);
  std::vector<std::string> forms;
  std::string line;
  while (std::getline(in, line) && !line.empty()) {
    if (line.rfind("Usage: ", 0) == 0 || line.rfind("   or: ", 0) == 0 || line.rfind("       ", 0) == 0) {
      bool continuation = line.rfind("       ", 0) == 0 && !forms.empty() &&
                          line.find_first_not_of(' ') > 7;  // deeper than a form of its own
      if (continuation)
        forms.back() += " " + words(line);
      else
        forms.push_back(words(line.substr(7)));
    }
  }
  return forms;
}

std::string help(const std::string& command) {
  std::string out;
  EXPECT_EQ(runCommand(command + " --help", &out), 0) << command;
  return out;
}

TEST(ReadmeSynopsis, LpkAsItsHelpSaysIt) {
  const std::string lpk = "'" + test::lpkPath() + "'";
  const std::string overview = help(lpk);
  std::vector<std::string> expected;
  // The overview's forms but the general one, then every command's.
  for (const std::string& form : helpForms(overview))
    if (form.rfind("lpk COMMAND", 0) != 0) expected.push_back(form);
  std::istringstream commands(overview.substr(overview.find("\nCommands:\n") + 11));
  std::string line;
  std::vector<std::string> commandForms;
  while (std::getline(commands, line) && !line.empty()) {
    std::string name = words(line).substr(0, words(line).find(' '));
    for (const std::string& form : helpForms(help(lpk + " " + name))) commandForms.push_back(form);
  }
  ASSERT_GE(commandForms.size(), 8u) << overview;
  commandForms.insert(commandForms.end(), expected.begin(), expected.end());
  EXPECT_EQ(readmeForms("### lpk", "lpk"), commandForms);
}

TEST(ReadmeSynopsis, InstallServerAsItsHelpSaysIt) {
  const std::vector<std::string> forms =
      helpForms(help("'" + std::string(QV_BINARY_DIR) + "/tools/install-server/install-server'"));
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(readmeForms("### install-server", "install-server"), forms);
}

// The overview's forms in the section "### make-media", each command's in
// its own "### make-media COMMAND".
TEST(ReadmeSynopsis, MakeMediaAsItsHelpSaysIt) {
  const std::string makeMedia = "'" + std::string(QV_BINARY_DIR) + "/tools/make-media/make-media'";
  const std::string overview = help(makeMedia);
  EXPECT_EQ(readmeForms("### make-media", "make-media"), helpForms(overview));
  std::istringstream commands(overview.substr(overview.find("\nCommands:\n") + 11));
  std::string line;
  int compared = 0;
  while (std::getline(commands, line) && !line.empty()) {
    const std::string name = words(line).substr(0, words(line).find(' '));
    SCOPED_TRACE(name);
    const std::vector<std::string> forms = helpForms(help(makeMedia + " " + name));
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(readmeForms("### make-media " + name, "make-media"), forms);
    ++compared;
  }
  EXPECT_EQ(compared, 6) << overview;
}

}  // namespace
}  // namespace qv
