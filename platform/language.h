// Preferred language of the process's messages.
//
// The job loop stores the user's language here once at start-up; the
// localized-string lookup of the status messages reads it. Nothing is
// written to disk.
#pragma once

// Keeps a copy of the language text (for example "de_DE.UTF-8"), unchanged.
void PlatformSetPreferredLanguages(const char *language);

// The stored text, or null when none was set.
const char *PlatformPreferredLanguage();
