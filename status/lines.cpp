#include "status/lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static StatusLineSink gLineSink = nullptr;

void SetStatusLineSink(StatusLineSink sink) {
  gLineSink = sink;
}

static const char kStatePrefix[] = "STATE: ";

// The reasons this job has added and not withdrawn, in the order they were
// first added. cupsd ignores an empty "STATE: " line, so these are what the
// job must withdraw itself before it ends.
static std::vector<std::string> gJobReasons;

// Keeps gJobReasons up to date with a "STATE: +..." or "STATE: -..." line.
// cupsd takes a list separated by commas or blanks on either.
static void noteReasons(const char *line) {
  if (strncmp(line, kStatePrefix, sizeof(kStatePrefix) - 1) != 0) return;
  const char *p = line + sizeof(kStatePrefix) - 1;
  const char action = *p;
  if (action != '+' && action != '-') return;
  for (p++; *p;) {
    size_t n = strcspn(p, ", \t\r\n");
    if (n > 0) {
      std::string keyword(p, n);
      auto known = std::find(gJobReasons.begin(), gJobReasons.end(), keyword);
      if (action == '+' && known == gJobReasons.end()) gJobReasons.push_back(keyword);
      if (action == '-' && known != gJobReasons.end()) gJobReasons.erase(known);
    }
    p += n;
    if (*p) p++;
  }
}

void StatusLine(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // A panel text is at most 512 bytes; longer lines are cut, and keep
  // their line feed so that the next line stays a line of its own.
  char line[1024];
  int n = vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  if (n <= 0) return;
  if (static_cast<size_t>(n) >= sizeof(line)) line[sizeof(line) - 2] = '\n';
  noteReasons(line);
  if (!gLineSink) {
    // Standard error is unbuffered (FilterStartup), so the line goes out in
    // one write and the scheduler never reads it cut in two.
    fputs(line, stderr);
  } else {
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    gLineSink(line);
  }
}

// A status line holds at most 1 KB (StatusLine): the job's reasons fit one
// line, and a longer list goes out in several.
enum : size_t { kMaxReasonLine = 900 };

void WithdrawJobReasons() {
  std::vector<std::string> reasons;
  reasons.swap(gJobReasons);
  std::string list;
  for (size_t i = 0; i < reasons.size(); i++) {
    list += reasons[i];
    const bool last = i + 1 == reasons.size();
    if (last || list.size() + 1 + reasons[i + 1].size() > kMaxReasonLine) {
      StatusLine("%s-%s\n", kStatePrefix, list.c_str());
      list.clear();
    } else {
      list += ',';
    }
  }
}
