#include "status/reasons.h"

#include <cstdlib>
#include <cups/ppd.h>

const char kGenericMsg[] = "com.korvane.generic-warning";
const char kBlackPrintMsg[] = "com.korvane.print-black-report";
const char kNoBlackPrintMsg[] = "com.korvane.print-noblack-warning";

bool isMessageAvailable(const char *keyword) {
  const char *path = getenv("PPD");
  if (!path || !keyword) return false;
  ppd_file_t *ppd = ppdOpenFile(path);
  if (!ppd) return false;
  bool found = ppdFindAttr(ppd, "cupsIPPReason", keyword) != nullptr;
  ppdClose(ppd);
  return found;
}
