#include "job/model.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "job/options.h"

static int model_language = kLanguageNone;

short GetModelType(ppd_file_t *ppd) {
  ppd_attr_t *attr = ppd ? ppdFindAttr(ppd, "DefaultColorSpace", nullptr) : nullptr;
  if (!attr) return kLanguageNone;
  return (attr->value && strstr(attr->value, "Gray")) ? kLanguageMono : kLanguageColor;
}

bool IsFaxNumber(const char *value) {
  return value && *value && strcmp(value, "NULL") != 0;
}

// The print dialog's own destinations: a number, or a list of them.
static bool hasDialogNumber() {
  const char *faxnum = GetOption("com.korvane.print.PrintSettings.faxnum");
  const char *count = GetOption("com.korvane.print.PrintSettings.count");
  return IsFaxNumber(faxnum) || (count && atoi(count) > 0);
}

static bool isFaxQueue(ppd_file_t *ppd) {
  ppd_attr_t *attr = ppd ? ppdFindAttr(ppd, "cupsFax", nullptr) : nullptr;
  return attr && attr->value && strcasecmp(attr->value, "True") == 0;
}

// Characters a dial string may hold (CUPS's IPP back end keeps the same).
static const char kDialable[] = "0123456789#*-+.()pw";

// A phone or faxPrefix value as CUPS's IPP back end reads it: %XX escapes
// decoded; "None", which dialogs send for no number, and a leading
// "Custom." (a PPD text option's value) dropped; ',' a pause ('p'); blanks
// left out. False when it holds anything else that cannot be dialled (a
// letter, a bracket, a control character): such a value is no number, and
// dialling what is left of it would call someone else.
static bool dialString(const char *text, std::string *dial) {
  dial->clear();
  std::string decoded;
  for (const char *p = text; p && *p; p++) {
    if (p[0] == '%' && isxdigit(static_cast<unsigned char>(p[1])) &&
        isxdigit(static_cast<unsigned char>(p[2]))) {
      const char hex[3] = {p[1], p[2], '\0'};
      decoded += static_cast<char>(strtol(hex, nullptr, 16));
      p += 2;
    } else {
      decoded += *p;
    }
  }
  if (strcasecmp(decoded.c_str(), "None") == 0) return true;
  if (strncasecmp(decoded.c_str(), "Custom.", 7) == 0) decoded.erase(0, 7);
  for (char c : decoded) {
    if (c == ',') c = 'p';
    if (c == ' ') continue;
    if (c == '\0' || !strchr(kDialable, c)) {
      dial->clear();
      return false;
    }
    *dial += c;
  }
  return true;
}

// The standard options' number and whether both values are dial strings.
static bool standardNumber(ppd_file_t *ppd, std::string *number) {
  number->clear();
  if (!isFaxQueue(ppd) || hasDialogNumber()) return true;
  std::string phone, prefix;
  const bool phoneOk = dialString(GetOption("phone"), &phone);
  const bool prefixOk = dialString(GetOption("faxPrefix"), &prefix);
  const char *given = GetOption("phone");
  // A prefix alone is no number; a phone value that is not empty and not
  // "None" is one, right or wrong.
  if (!phoneOk || (!prefixOk && given && *given && strcasecmp(given, "None") != 0)) return false;
  if (!phone.empty()) *number = prefix + phone;
  return true;
}

std::string StandardFaxNumber(ppd_file_t *ppd) {
  std::string number;
  return standardNumber(ppd, &number) ? number : std::string();
}

bool StandardFaxNumberRefused(ppd_file_t *ppd) {
  std::string number;
  return !standardNumber(ppd, &number);
}

short GetModel(ppd_file_t *ppd) {
  model_language = GetModelType(ppd);
  if (model_language == kLanguageNone) return 0;
  if (!ppdFindOption(ppd, "KVOutput")) return 1;
  const char *output = GetOption("com.korvane.print.PrintSettings.outputmenu");
  const bool dialog = output && strcmp(output, "Facsimile") == 0 && hasDialogNumber();
  // A number that cannot be dialled makes a fax job too, which the fax
  // prologue then refuses: printing it would report a fax as sent.
  if (dialog || !StandardFaxNumber(ppd).empty() || StandardFaxNumberRefused(ppd))
    model_language = kLanguageFax;
  return 1;
}

int ModelLanguage() {
  return model_language;
}
