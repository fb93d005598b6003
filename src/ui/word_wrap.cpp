/*
 * Fills lines greedily, word by word, starting a new line when the next word does not fit.
 */
#include "ui/word_wrap.h"

namespace qv {

namespace {

bool isSeparator(char c) {
  return c == ' ' || c == '\n';
}

}  // namespace

std::vector<std::string> wrapWords(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && isSeparator(text[at])) ++at;
    if (at == text.size()) break;
    size_t end = at;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    // line.size() includes the blank after its last word: at 70, a word of 7 still fits and one of
    // 8 does not.
    if (line.size() + word.size() > kWrapWidth) {
      lines.push_back(std::move(line));
      line.clear();
    }
    line.append(word);
    line.push_back(' ');
    at = end;
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace qv
