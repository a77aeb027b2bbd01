// The application's texts through PAPPL's localizations.
#include "app/applang.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/appstrings.h"

namespace {

// The server's localization: set once before the system runs, read after.
pappl_loc_t *gServerLoc = nullptr;

// The translation of key in loc, when it takes the key's arguments.
const char *translated(pappl_loc_t *loc, const char *key) {
  if (!loc) return key;
  const char *text = papplLocGetString(loc, key);
  if (!text || text == key) return key;
  return AppFormatConversions(text) == AppFormatConversions(key) ? text : key;
}

std::string vformat(const char *format, va_list ap) {
  char buffer[1024];
  vsnprintf(buffer, sizeof(buffer), format, ap);
  return buffer;
}

} // namespace

std::string AppFormatConversions(const char *format) {
  std::string out;
  for (const char *p = format; *p; p++) {
    if (*p != '%') continue;
    if (*++p == '%') continue;
    while (*p && strchr("-+ #0123456789.", *p))
      p++;
    while (*p && strchr("hlLqjzt", *p))
      out.push_back(*p++);
    if (!*p) break;
    out.push_back(*p);
  }
  return out;
}

std::string AppServerLanguage() {
  const char *value = nullptr;
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = getenv(name);
    if (value && *value) break;
  }
  if (!value || !*value || !strcmp(value, "C") || !strcmp(value, "POSIX")) return std::string();
  std::string language(value, strcspn(value, ".@"));
  for (char &c : language)
    if (c == '_') c = '-';
  return language;
}

void AppLoadStrings(pappl_system_t *system) {
  // PAPPL 1.3.1 adds printer-strings-languages-supported to the printer's
  // own attributes, not to the response, on every Get-Printer-Attributes
  // while any strings resource is registered: the printer's attributes
  // grow and each answer repeats the attribute once more. So each file is
  // added (PAPPL keeps its texts in the localization) and its resource
  // removed again: the web pages and these calls use the texts; IPP
  // clients get no printer-strings-uri for them.
  for (size_t i = 0; i < kAppStringsCount; i++) {
    const std::string path = std::string("/korvane/") + kAppStrings[i].language + ".strings";
    papplSystemAddStringsData(system, path.c_str(), kAppStrings[i].language, kAppStrings[i].data);
    papplSystemRemoveResource(system, path.c_str());
  }
  gServerLoc = nullptr;
  const std::string language = AppServerLanguage();
  if (language.empty()) return;
  gServerLoc = papplSystemFindLoc(system, language.c_str());
  if (!gServerLoc) gServerLoc = papplSystemFindLoc(system, language.substr(0, 2).c_str());
}

std::string AppText(const char *key, ...) {
  va_list ap;
  va_start(ap, key);
  std::string text = vformat(translated(gServerLoc, key), ap);
  va_end(ap);
  return text;
}

std::string AppTextOf(const char *text) {
  return translated(gServerLoc, text);
}

std::string AppClientText(pappl_client_t *client, const char *key, ...) {
  va_list ap;
  va_start(ap, key);
  std::string text = vformat(translated(client ? papplClientGetLoc(client) : nullptr, key), ap);
  va_end(ap);
  return text;
}
