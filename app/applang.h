// The printer application's own texts in the user's language: job
// messages in the server's language (as the filter's messages are), web
// page labels and IPP status messages in the client's. The texts are
// PAPPL strings files (app/strings/*.strings) built into the program; the
// English text is the key.
#pragma once

#include <pappl/pappl.h>

#include <string>

// Adds the texts to PAPPL's localizations, every language, and picks the
// server's from LC_ALL, LC_MESSAGES or LANG. Call once, before the system
// runs.
void AppLoadStrings(pappl_system_t *system);

// The text for key (a printf format) in the server's language, formatted;
// English when there is none.
std::string AppText(const char *key, ...) __attribute__((format(printf, 1, 2)));

// The text of a plain message (no conversions) in the server's language.
std::string AppTextOf(const char *text);

// The same in the language of the client's request.
std::string AppClientText(pappl_client_t *client, const char *key, ...)
    __attribute__((format(printf, 2, 3)));

// The printf conversions of a format, in order ("%s %d" gives "sd", "%ld"
// "ld"); "%%" is none. A translation is used only when its conversions are
// the key's: a faulty one must not read arguments that are not there.
std::string AppFormatConversions(const char *format);

// The server's language as PAPPL names its localizations ("fr-FR" for
// fr_FR.UTF-8); empty for C, POSIX or none.
std::string AppServerLanguage();
