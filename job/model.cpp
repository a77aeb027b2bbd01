/*
 * Derives the language code from the PPD's colour space, then lets the job's options turn a print
 * job into a fax job; GetOption must therefore have its options and PPD before GetModel runs.
 */
#include "job/model.h"

#include <cstdlib>
#include <cstring>

#include "job/options.h"

static int model_language = kLanguageNone;

short GetModelType(ppd_file_t *ppd) {
  ppd_attr_t *attr = ppd ? ppdFindAttr(ppd, "DefaultColorSpace", nullptr) : nullptr;
  if (!attr) return kLanguageNone;
  return (attr->value && strstr(attr->value, "Gray")) ? kLanguageMono : kLanguageColor;
}

// A usable destination: present, not empty and not the placeholder "NULL".
static bool isNumber(const char *value) {
  return value && *value && strcmp(value, "NULL") != 0;
}

short GetModel(ppd_file_t *ppd) {
  model_language = GetModelType(ppd);
  if (model_language == kLanguageNone) return 0;
  // Returning 1 here keeps the mono or colour code set above.
  if (!ppdFindOption(ppd, "KVOutput")) return 1;
  const char *output = GetOption("com.korvane.print.PrintSettings.outputmenu");
  if (!output || strcmp(output, "Facsimile") != 0) return 1;
  const char *faxnum = GetOption("com.korvane.print.PrintSettings.faxnum");
  const char *count = GetOption("com.korvane.print.PrintSettings.count");
  // Either one is enough: a count of "2" selects fax even when faxnum is "NULL".
  if (isNumber(faxnum) || (count && atoi(count) > 0)) model_language = kLanguageFax;
  return 1;
}

int ModelLanguage() {
  return model_language;
}
