/*
 * Cuts the text of a command file into name and argument pairs in one forward pass, and makes a
 * command name fit for a log. Both work on strings alone, so reading the file and judging the
 * names stay with the caller.
 */
#include "cmdfilter/cmdfile.h"

static const char kMagic[] = "#CUPS-COMMAND";

static bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

static std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b]))
    b++;
  while (e > b && isBlank(s[e - 1]))
    e--;
  return s.substr(b, e - b);
}

bool ParseCommandFile(const std::string &text, std::vector<CupsCommand> *commands) {
  commands->clear();
  size_t end = text.find('\n');
  std::string first = trim(text.substr(0, end));
  // "#CUPS-COMMANDS" or "#CUPS-COMMAND-X" is some other file.
  if (first.compare(0, sizeof(kMagic) - 1, kMagic) != 0) return false;
  // The compare above matched 13 characters, so index 13 is the one after them; the size test
  // keeps a bare marker line valid.
  if (first.size() > sizeof(kMagic) - 1 && !isBlank(first[sizeof(kMagic) - 1])) return false;
  while (end != std::string::npos) {
    size_t start = end + 1;
    end = text.find('\n', start);
    // At npos the last line has no newline: substr takes the rest and the loop ends.
    std::string line = trim(text.substr(start, end == std::string::npos ? end : end - start));
    if (line.empty() || line[0] == '#') continue;
    size_t gap = 0;
    while (gap < line.size() && !isBlank(line[gap]))
      gap++;
    commands->push_back({line.substr(0, gap), trim(line.substr(gap))});
  }
  return true;
}

std::string SanitizeCommandName(const std::string &name) {
  std::string out = name.substr(0, 64);
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '?';
  }
  return out;
}
