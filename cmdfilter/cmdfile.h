// CUPS command files (application/vnd.cups-command): a "#CUPS-COMMAND"
// line, then one command per line with optional arguments; blank lines and
// lines that begin with '#' are ignored.
#pragma once

#include <string>
#include <vector>

struct CupsCommand {
  std::string name; // the first word of the line
  std::string args; // the rest of the line, without surrounding blanks
};

// Largest command file read; real ones hold a few lines.
enum : unsigned { kMaxCommandFile = 64u << 10 };

// Splits `text` into its commands. False when it does not begin with the
// "#CUPS-COMMAND" line (*commands is then empty).
bool ParseCommandFile(const std::string &text, std::vector<CupsCommand> *commands);

// `name` fit for one log line: control bytes (and DEL) become '?', and
// it is cut to 64 bytes.
std::string SanitizeCommandName(const std::string &name);
