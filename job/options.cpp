/*
 * Holds one option list and a borrowed PPD pointer for the whole process, which GetOption searches
 * in that order.
 */
#include "job/options.h"

#include <cups/cups.h>

static cups_option_t *options = nullptr;
static int num_options = 0;
static ppd_file_t *thisPPD = nullptr;

void ParseOptions(const char *text) {
  cupsFreeOptions(num_options, options);
  options = nullptr;
  num_options = cupsParseOptions(text, 0, &options);
}

void SetThisPPD(ppd_file_t *ppd) {
  thisPPD = ppd;
}

const char *GetOption(const char *keyword) {
  if (!keyword) return nullptr;
  if (const char *value = cupsGetOption(keyword, num_options, options)) return value;
  if (!thisPPD) return nullptr;
  ppd_option_t *option = ppdFindOption(thisPPD, keyword);
  if (!option || option->num_choices <= 0) return nullptr;
  // Points into the PPD, so it is valid only until ppdClose.
  return option->defchoice;
}

void FreeOptions() {
  // Job values handed out by GetOption point into this list and end with it.
  cupsFreeOptions(num_options, options);
  options = nullptr;
  num_options = 0;
  thisPPD = nullptr;
}
