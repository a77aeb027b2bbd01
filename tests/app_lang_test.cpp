// The printer application's own texts: the server's language from the
// environment, the built-in strings files through PAPPL's localizations,
// and translations whose printf arguments differ left unused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/applang.h"
#include "platform/strings.h"
#include "testutil.h"

namespace {

const std::string kStrings = std::string(KV_SOURCE_DIR) + "/app/strings/";

// The text a strings file of the source tree gives key.
std::string fileText(const std::string &language, const std::string &key) {
  PlatformStringsTable t;
  PlatformStringsTableFromFile(kStrings + language + ".strings", &t);
  auto e = t.entries.find(key);
  return e == t.entries.end() ? std::string() : e->second;
}

// Sets the three locale variables for one case and restores them after.
struct Locale {
  Locale(const char *all, const char *messages, const char *lang) {
    set("LC_ALL", all);
    set("LC_MESSAGES", messages);
    set("LANG", lang);
  }
  ~Locale() {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
  }
  static void set(const char *name, const char *value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

TEST(AppLanguage, ComesFromTheLocaleVariables) {
  struct Case {
    const char *name, *all, *messages, *lang, *want;
  } cases[] = {
      {"LANG with a codeset", nullptr, nullptr, "fr_FR.UTF-8", "fr-FR"},
      {"LANG with a modifier", nullptr, nullptr, "de_DE@euro", "de-DE"},
      {"a bare language", nullptr, nullptr, "ja", "ja"},
      {"LC_MESSAGES before LANG", nullptr, "pl_PL.UTF-8", "fr_FR.UTF-8", "pl-PL"},
      {"LC_ALL before both", "zh_CN.UTF-8", "pl_PL.UTF-8", "fr_FR.UTF-8", "zh-CN"},
      {"an empty LC_ALL is skipped", "", nullptr, "it_IT.UTF-8", "it-IT"},
      {"C", nullptr, nullptr, "C", ""},
      {"POSIX", nullptr, nullptr, "POSIX", ""},
      {"none", nullptr, nullptr, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Locale locale(c.all, c.messages, c.lang);
    EXPECT_EQ(c.want, AppServerLanguage());
  }
}

TEST(AppLanguage, FormatConversionsAreListedInOrder) {
  struct Case {
    const char *name, *format, *want;
  } cases[] = {
      {"none", "Paper is jammed.", ""},
      {"a literal percent", "100%% done", ""},
      {"in order", "tray %d of %s", "ds"},
      {"length modifiers", "%ldx%ld", "ldld"},
      {"flags, width, precision", "%-5.2f|%08x", "fx"},
      {"a percent at the end", "50%", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, AppFormatConversions(c.format));
  }
  // A positional conversion is not the plain one.
  EXPECT_NE(AppFormatConversions("%s"), AppFormatConversions("%1$s"));
}

class AppStrings : public ::testing::Test {
protected:
  void SetUp() override {
    // A spool folder of the test's own: PAPPL's default, $TMPDIR/papplPID.d,
    // outlives the test.
    system_ = papplSystemCreate(PAPPL_SOPTIONS_NONE, "test", 0, nullptr, spool_.path().c_str(),
                                "/dev/null", PAPPL_LOGLEVEL_FATAL, nullptr, false);
    ASSERT_NE(nullptr, system_);
  }
  void TearDown() override {
    if (system_) papplSystemDelete(system_);
  }
  kvtest::TempDir spool_{"kvpappl"};
  pappl_system_t *system_ = nullptr;
};

TEST_F(AppStrings, JobMessagesAreInTheServersLanguage) {
  const char *const kKey = "The fax number is not valid.";
  struct Case {
    const char *lang, *file;
  } cases[] = {
      {"fr_FR.UTF-8", "fr"}, {"de_DE.UTF-8", "de"}, {"es_ES.UTF-8", "es"},
      {"it_IT.UTF-8", "it"}, {"nl_NL.UTF-8", "nl"}, {"pt_BR.UTF-8", "pt-BR"},
      {"pl_PL.UTF-8", "pl"}, {"ja_JP.UTF-8", "ja"}, {"zh_CN.UTF-8", "zh-CN"},
      {"fr_CA.UTF-8", "fr"}, // no fr-CA: the language's own
      {"C", "en"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lang);
    Locale locale(nullptr, nullptr, c.lang);
    AppLoadStrings(system_);
    const std::string want = fileText(c.file, kKey);
    ASSERT_NE("", want);
    EXPECT_EQ(want, AppTextOf(kKey));
  }
  // Formatted, with the arguments in the translation.
  Locale locale(nullptr, nullptr, "de_DE.UTF-8");
  AppLoadStrings(system_);
  std::string format = fileText("de", "No document arrived within %d seconds.");
  ASSERT_NE(std::string::npos, format.find("%d"));
  format.replace(format.find("%d"), 2, "30");
  EXPECT_EQ(format, AppText("No document arrived within %d seconds.", 30));
}

TEST_F(AppStrings, ATranslationWithOtherArgumentsIsNotUsed) {
  papplSystemAddStringsData(system_, "/test/xx.strings", "xx",
                            "\"The printer driver failed (exit status %d).\" = \"Bad %s\";\n"
                            "\"The printer driver stopped unexpectedly (%s).\" = \"XX (%s)\";\n"
                            "\"The fax number is not valid.\" = \"XX %s\";\n");
  Locale locale(nullptr, nullptr, "xx");
  AppLoadStrings(system_);
  EXPECT_EQ("The printer driver failed (exit status 3).",
            AppText("The printer driver failed (exit status %d).", 3));
  EXPECT_EQ("The fax number is not valid.", AppTextOf("The fax number is not valid."));
  // ... while one that takes the same arguments is.
  EXPECT_EQ("XX (Killed)", AppText("The printer driver stopped unexpectedly (%s).", "Killed"));
}

} // namespace
