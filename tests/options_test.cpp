// Option lookups: the job's own values first, then the PPD's written
// defaults.
#include <gtest/gtest.h>

#include <cups/ppd.h>
#include <string>

#include "job/options.h"
#include "testutil.h"

using namespace kvtest;

namespace {

const std::string kColorOptionPpd = "*DefaultColorSpace: RGB\n"
                                    "*OpenUI *KVMonoColor: PickOne\n"
                                    "*DefaultKVMonoColor: FullColor\n"
                                    "*KVMonoColor FullColor: \"\"\n"
                                    "*KVMonoColor Mono: \"\"\n"
                                    "*CloseUI: *KVMonoColor\n"
                                    "*OpenUI *KVEmpty: PickOne\n"
                                    "*DefaultKVEmpty: Nothing\n"
                                    "*CloseUI: *KVEmpty\n";

TEST(GetOption, JobValuesThenPpdDefaults) {
  ppd_file_t *ppd = OpenFixturePpd(kColorOptionPpd);
  ASSERT_NE(nullptr, ppd);
  struct Case {
    const char *options, *keyword, *expected;
  } cases[] = {
      {"KVMonoColor=Mono", "KVMonoColor", "Mono"},
      {"", "KVMonoColor", "FullColor"},
      {"KVMonoColor=Mono", "com.korvane.print.PrintSettings.faxnum", nullptr},
      {"KVMonoColor=", "KVMonoColor", ""},
      {"", "KVEmpty", nullptr},
      {"com.korvane.print.PrintSettings.count=3", "com.korvane.print.PrintSettings.count", "3"},
      {"KVMonoColor=Mono", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    ParseOptions(c.options);
    SetThisPPD(ppd);
    const char *value = GetOption(c.keyword);
    if (c.expected)
      EXPECT_STREQ(c.expected, value) << c.options << " / " << c.keyword;
    else
      EXPECT_EQ(nullptr, value) << c.options << " / " << (c.keyword ? c.keyword : "(null)");
  }
  FreeOptions();
  EXPECT_EQ(nullptr, GetOption("KVMonoColor"));
  ppdClose(ppd);
}

TEST(GetOption, PpdIsNeverMarked) {
  ppd_file_t *ppd = OpenFixturePpd(kColorOptionPpd);
  ParseOptions("KVMonoColor=Mono");
  SetThisPPD(ppd);
  ppdMarkOption(ppd, "KVMonoColor", "Mono"); // even a marked PPD keeps its written default
  ParseOptions("");
  SetThisPPD(ppd);
  EXPECT_STREQ("FullColor", GetOption("KVMonoColor"));
  FreeOptions();
  ppdClose(ppd);
}

} // namespace
