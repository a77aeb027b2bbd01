/*
 * Holds one process-wide copy of the language text; setting null leaves the earlier value in
 * place.
 */
#include "platform/language.h"

#include <string>

static std::string gLanguage;
static bool gHaveLanguage = false;

void PlatformSetPreferredLanguages(const char *language) {
  if (!language) return;
  gLanguage = language;
  gHaveLanguage = true;
}

const char *PlatformPreferredLanguage() {
  return gHaveLanguage ? gLanguage.c_str() : nullptr;
}
