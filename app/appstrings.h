// The application's strings files, built in (app/strings/embed.cmake).
#pragma once

#include <cstddef>

struct AppStringsFile {
  const char *language; // PAPPL's name for it: "fr", "pt-BR"
  const char *data;     // the file's text
};
extern const AppStringsFile kAppStrings[];
extern const size_t kAppStringsCount;
