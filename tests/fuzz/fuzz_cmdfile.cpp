// The command filter on a fuzzed command file. The input is
//   SELECT OPTIONS \0 FILE
// SELECT's low three bits pick the PPD. The file's commands are checked as
// the parser splits them, and the whole filter runs on it when none of its
// commands is one the filter knows (those draw and send a full page, too
// slow for a fuzzer: the command filter's own tests print it): it must fail
// a file that is not a command file or names an unknown command, succeed on
// one without commands, and write only scheduler lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cmdfilter/cmdfile.h"
#include "cmdfilter/command.h"
#include "devcheck.h"
#include "harness.h"

static const char *const kPpds[] = {"korvane-color-laser.ppd", "korvane-mono-laser.ppd",
                                    "korvane-color-ink.ppd",   "korvane-sink.ppd",
                                    "korvane-mfp-fax.ppd",     "korvane-mfp-fax-a3.ppd"};

static const char *const kKnown[] = {"PrintSelfTestPage"};

static bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

static void checkCommands(const std::string &text, const std::vector<CupsCommand> &commands) {
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  // The first line is the "#CUPS-COMMAND" line; each other gives at most one.
  if (commands.size() > lines) CheckFailed("fuzz_cmdfile", "more commands than lines");
  for (const CupsCommand &c : commands) {
    if (c.name.empty()) CheckFailed("fuzz_cmdfile", "a command without a name");
    if (c.name[0] == '#') CheckFailed("fuzz_cmdfile", "a comment taken for a command", c.name);
    for (char ch : c.name)
      if (isBlank(ch) || ch == '\n') CheckFailed("fuzz_cmdfile", "a blank in a command's name");
    if (c.args.find('\n') != std::string::npos)
      CheckFailed("fuzz_cmdfile", "a command's arguments run into the next line");
    if (!c.args.empty() && (isBlank(c.args.front()) || isBlank(c.args.back())))
      CheckFailed("fuzz_cmdfile", "a command's arguments keep their surrounding blanks");
    const std::string shown = SanitizeCommandName(c.name);
    if (shown.size() > 64) CheckFailed("fuzz_cmdfile", "a logged name longer than 64 bytes");
    for (char ch : shown)
      if (static_cast<unsigned char>(ch) < 32 || ch == 127)
        CheckFailed("fuzz_cmdfile", "a control byte in a logged name");
  }
}

static bool known(const std::string &name) {
  for (const char *k : kKnown)
    if (name == k) return true;
  return false;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("KORVANE_ROOT", SourcePath("bundle").c_str(), 1);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");
  unsetenv("DEVICE_URI");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned select = data[0];
  const uint8_t *p = data + 1, *end = data + size;
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, 0, end - p));
  std::string options(reinterpret_cast<const char *>(p), (nul ? nul : end) - p);
  p = nul ? nul + 1 : end;
  const std::string text(reinterpret_cast<const char *>(p), end - p);
  if (text.size() > kMaxCommandFile) return -1;

  std::vector<CupsCommand> commands;
  const bool isCommandFile = ParseCommandFile(text, &commands);
  if (!isCommandFile && !commands.empty())
    CheckFailed("fuzz_cmdfile", "commands from a file that is not a command file");
  checkCommands(text, commands);
  bool unknown = false;
  for (const CupsCommand &c : commands) {
    if (known(c.name)) return 0;
    unknown = true;
  }

  const std::string ppd = SourcePath("ppd/") + kPpds[(select & 7) % 6];
  setenv("PPD", ppd.c_str(), 1);
  int in = MemoryFile("commands", text.data(), text.size());
  if (in < 0) abort();
  std::string inPath = FdPath(in);
  std::vector<char> optionsArg(options.begin(), options.end());
  optionsArg.push_back('\0');
  char jobId[] = "1", user[] = "u", title[] = "t", copies[] = "1", name[] = "commandtokorvane";
  char *argv[] = {name, jobId, user, title, copies, optionsArg.data(), &inPath[0], nullptr};
  int status;
  std::string messages;
  {
    StderrCapture capture;
    status = CommandFilterMain(7, argv);
    messages = capture.Finish();
  }
  close(in);
  unsetenv("LANG");
  unsetenv("APPLE_LANGUAGE");

  std::string why = CheckSchedulerLines(messages);
  if (!why.empty()) CheckFailed("fuzz_cmdfile", why, messages.substr(0, 2000));
  const bool mustFail = !isCommandFile || unknown;
  if (mustFail && status == 0)
    CheckFailed("fuzz_cmdfile", "the filter succeeded on a file it cannot run", messages);
  if (!mustFail && status != 0)
    CheckFailed("fuzz_cmdfile", "the filter failed a command file without commands", messages);
  if (unknown && messages.find("ERROR: Unknown command: ") == std::string::npos)
    CheckFailed("fuzz_cmdfile", "an unknown command without its error line", messages);
  return 0;
}
