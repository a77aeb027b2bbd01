#include "printer/paper.h"

#include <cctype>
#include <cstring>

#include "job/jobinfo.h"

struct PaperName {
  char pjlName[18];   // sent in "@PJL SET PAPER=%s"
  char mediaName[32]; // CUPS page size name that selects the row
};

// The paper sizes the printers know. Full-bleed variants share the PJL name
// of the plain size and switch borderless printing on.
static const PaperName paperName[] = {
    {"A4", "A4"},
    {"A4", "A4.Fullbleed"},
    {"LETTER", "Letter"},
    {"LETTER", "Letter.Fullbleed"},
    {"LEGAL", "Legal"},
    {"INDIALEGAL", "IndiaLegal"},
    {"MEXICANLEGAL", "MexicanLegal"},
    {"EXECUTIVE", "Executive"},
    {"A5", "A5"},
    {"A6", "A6"},
    {"A6", "A6.Fullbleed"},
    {"DL", "EnvDL"},
    {"C5", "EnvC5"},
    {"COM10", "Env10"},
    {"MONARCH", "EnvMonarch"},
    {"P4X6", "4x6"},
    {"P4X6", "4x6.Fullbleed"},
    {"P5X8", "5x8"},
    {"P5X8", "5x8.Fullbleed"},
    {"LBAN", "3.5x5"},
    {"LBAN", "3.5x5.Fullbleed"},
    {"2LBAN", "5x7"},
    {"2LBAN", "5x7.Fullbleed"},
    {"SIXTEENK195X270", "195x270mm"},
    {"FOLIO", "Folio"},
};

struct PaperEntry {
  char name[64];
  short length; // points
  short width;
};

enum : int { kMaxPapers = 63 };

// The PPD's page sizes; an empty name ends the list. Only whether the PPD
// has any size is used, so sizes past the first 63 are dropped.
static PaperEntry paperArray[kMaxPapers + 1];

static short clampToShort(float v) {
  if (!(v > -32768.0f)) return v != v ? 0 : -32768; // NaN reads as 0
  if (v > 32767.0f) return 32767;
  return static_cast<short>(v);
}

void sortPaperResult(ppd_file_t *ppd) {
  memset(paperArray, 0, sizeof(paperArray));
  int n = 0;
  for (int i = 0; ppd && i < ppd->num_sizes && n < kMaxPapers; i++) {
    const ppd_size_t &size = ppd->sizes[i];
    if (!size.name[0]) continue;
    strncpy(paperArray[n].name, size.name, sizeof(paperArray[n].name) - 1);
    // PPD text can give any number (even inf); a short holds what paper is.
    paperArray[n].length = clampToShort(size.length);
    paperArray[n].width = clampToShort(size.width);
    n++;
  }
}

void checkSendCUPSPaper(const char *pageSizeName, const char **paper, int *border, char *scratch,
                        unsigned scratchSize) {
  *border = 1;
  if (paperArray[0].name[0]) {
    for (const PaperName &row : paperName) {
      if (strcmp(row.mediaName, pageSizeName) == 0) {
        *paper = row.pjlName;
        if (strstr(row.mediaName, "Fullbleed")) *border = 0;
        return;
      }
    }
  }
  // The job's own name goes out as an unquoted PJL value: keep it on its
  // line, and keep quotes, blanks and '=' (which would start a string or a
  // new token of the command) out of it.
  SanitizeField(pageSizeName, nullptr, scratch, scratchSize);
  for (char *p = scratch; *p; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(isalnum(c) || c == '.' || c == '_' || c == '-') || c >= 0x80) *p = '_';
  }
  *paper = scratch;
}
