// Fax job prologue and epilogue: line width and language switch, sender
// line per model, date, destinations and the statuses of failed writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fax/fax.h"
#include "job/jobinfo.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/outstream.h"
#include "testutil.h"

namespace {

using kvtest::Lines;

struct ModelPpd {
  const char *colorSpace = "RGB"; // null: no DefaultColorSpace
  const char *icon = "/Library/Printers/Korvane/Icons/KVInkMFPA3.icns"; // null: none
  int modelNumber = 10;
  bool kvA3 = true;
  const char *cupsFax = nullptr; // the *cupsFax value; null: none
};

std::string ppdText(const ModelPpd &s) {
  std::string t = "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                  "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n"
                  "*PCFileName: \"TEST.PPD\"\n*Manufacturer: \"Korvane\"\n"
                  "*Product: \"(Test)\"\n*ModelName: \"Test\"\n*NickName: \"Test\"\n"
                  "*ShortNickName: \"Test\"\n*PSVersion: \"(3010.000) 0\"\n";
  t += "*cupsModelNumber: " + std::to_string(s.modelNumber) + "\n";
  if (s.colorSpace) t += std::string("*DefaultColorSpace: ") + s.colorSpace + "\n";
  if (s.icon) t += std::string("*APPrinterIconPath: \"") + s.icon + "\"\n";
  if (s.cupsFax) t += std::string("*cupsFax: ") + s.cupsFax + "\n";
  t += "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n"
       "*PageSize A4: \"<</PageSize[595 842]>>setpagedevice\"\n";
  if (s.kvA3) t += "*PageSize KvA3: \"<</PageSize[842 1191]>>setpagedevice\"\n";
  t += "*CloseUI: *PageSize\n"
       "*OpenUI *KVOutput: PickOne\n*DefaultKVOutput: Printer\n*KVOutput Printer: \"\"\n"
       "*KVOutput Facsimile: \"\"\n*CloseUI: *KVOutput\n";
  return t;
}

// A PPD, the job options and the user name for one in-process job.
class FaxJob {
public:
  FaxJob(const ModelPpd &model, const std::string &options, const std::string &user = "user") {
    path_ = kvtest::WriteTempFile(ppdText(model), ".ppd");
    ppd_ = ppdOpenFile(path_.c_str());
    // Not fatal, because googletest's ASSERT macros return from the function and cannot be used in
    // a constructor. The destructor therefore has to cope with a null ppd_.
    EXPECT_NE(nullptr, ppd_);
    ParseOptions(options.c_str());
    SetThisPPD(ppd_);
    // SetJobNames gets plain character pointers, so the name is kept in a writable,
    // null-terminated member that lives as long as the job. The title is static for the same
    // reason.
    user_.assign(user.begin(), user.end());
    user_.push_back('\0');
    static char title[] = "title";
    SetJobNames(user_.data(), title);
  }
  ~FaxJob() {
    // Options are freed and the PPD closed before the temporary file goes. Jobs share the option
    // and PPD state, so two FaxJob objects should not be alive at once.
    FreeOptions();
    if (ppd_) ppdClose(ppd_);
    unlink(path_.c_str());
  }
  ppd_file_t *ppd() const { return ppd_; }

private:
  std::string path_;
  ppd_file_t *ppd_ = nullptr;
  std::vector<char> user_;
};

// Turns points into pixels at 200 dpi: 612 points give 612 * 200 / 72 = 1700 pixels. The name "A4"
// is passed for every size, so the cases differ only in their measurements.
cups_page_header2_t pageHeader(unsigned pointsW, unsigned pointsH) {
  cups_page_header2_t h =
      kvtest::PageHeader(pointsW * 200 / 72, 10, 1, 200, "A4", pointsW, pointsH);
  h.cupsColorSpace = CUPS_CSPACE_K;
  return h;
}

struct Prologue {
  short status;
  std::vector<std::string> lines;
};

// Runs only the prologue, in this process, with the device output captured and split into lines.
// The job is torn down on return, but the line width it chose can still be read through
// FaxLineWidth and FaxLineBytes.
Prologue beginJob(const ModelPpd &model, const std::string &options, unsigned pointsW = 612,
                  unsigned pointsH = 792, const std::string &user = "user") {
  FaxJob job(model, options, user);
  cups_page_header2_t h = pageHeader(pointsW, pointsH);
  JobData sdata = {};
  Prologue p;
  p.lines =
      Lines(kvtest::CaptureDeviceData([&] { p.status = MBeginJob_FAX(&h, job.ppd(), &sdata); }));
  // Checked here so that every prologue test also covers the band height, whatever the model or
  // page.
  EXPECT_EQ(10, sdata.bandHeight);
  return p;
}

// "\x1bDATE[dd/mm/yyyy(hh:mm:ss)\t2]"
bool isDateLine(const std::string &line) {
  // A '0' in the form stands for any digit and every other character for itself. The literal is
  // split after the escape because D and A are hex digits and would otherwise be read as part of
  // \x1b; the DIALNUM literals are split for the same reason.
  const std::string form = "\x1b"
                           "DATE[00/00/0000(00:00:00)\t2]";
  // Equal lengths make it valid to index both strings with the same i below.
  if (line.size() != form.size()) return false;
  // The cast keeps isdigit defined for bytes above 0x7f, which a signed char would pass as
  // negative values.
  for (size_t i = 0; i < form.size(); i++)
    if (form[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
      return false;
  return true;
}

bool hasLineStartingWith(const std::vector<std::string> &lines, const std::string &prefix) {
  for (const auto &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

TEST(FaxPrologue, WholePrologueInOrder) {
  ModelPpd mono;
  mono.colorSpace = "Gray";
  mono.icon = "/Library/Printers/Korvane/Icons/KVLaserMFP.icns";
  mono.modelNumber = 8;
  Prologue p = beginJob(mono, "com.korvane.print.PrintSettings.faxnum=0123456");
  ASSERT_EQ(0, p.status);
  // Fatal, since the checks below index the lines. Seven is the full set for one number: with
  // model number 8 this gray device also gets the sender line.
  ASSERT_EQ(7u, p.lines.size());
  EXPECT_EQ("\x1b%-12345X@PJL", p.lines[0]);
  EXPECT_EQ("@PJL ENTER LANGUAGE=FCL", p.lines[1]);
  EXPECT_EQ("\x1bUSERNAME[user]", p.lines[2]);
  EXPECT_TRUE(isDateLine(p.lines[3])) << p.lines[3];
  EXPECT_EQ("\x1bRESOLUTION[FINE]", p.lines[4]);
  EXPECT_EQ("\x1b"
            "DIALNUM[0123456]",
            p.lines[5]);
  EXPECT_EQ("\x1bSENDFAX[]", p.lines[6]);
}

struct WidthCase {
  const char *what;
  ModelPpd ppd;
  unsigned pointsW, pointsH;
  short width;
};

// A wider line needs a matching page size and a device that passes every check. The last four
// cases each take away one condition from the A3 case and expect 1728 again. A page beyond the
// table, at 843 points wide or 1251 long, also gets 1728 and not the widest line.
TEST(FaxPrologue, LineWidthAndLanguageFromFirstPageAndDevice) {
  ModelPpd a3;
  ModelPpd noInkIcon = a3;
  noInkIcon.icon = "/Library/Printers/Korvane/Icons/KVLaserMFP.icns";
  ModelPpd model9 = a3;
  model9.modelNumber = 9;
  ModelPpd noKvA3 = a3;
  noKvA3.kvA3 = false;
  ModelPpd noIcon = a3;
  noIcon.icon = nullptr;
  const WidthCase cases[] = {
      {"Letter on the A3 device", a3, 612, 792, 1728},
      {"A4 on the A3 device", a3, 595, 842, 1728},
      {"B4 on the A3 device", a3, 729, 1032, 2048},
      {"A3 on the A3 device", a3, 842, 1191, 2432},
      {"wider than A3", a3, 843, 1191, 1728},
      {"longer than any row", a3, 842, 1251, 1728},
      {"A3 on a device whose icon lacks KVInk", noInkIcon, 842, 1191, 1728},
      {"A3 on a device without an icon path", noIcon, 842, 1191, 1728},
      {"A3 on model number 9", model9, 842, 1191, 1728},
      {"A3 on a device without the KvA3 size", noKvA3, 842, 1191, 1728},
  };
  for (const WidthCase &c : cases) {
    SCOPED_TRACE(c.what);
    Prologue p = beginJob(c.ppd, "", c.pointsW, c.pointsH);
    ASSERT_EQ(0, p.status);
    // Read after beginJob has destroyed its job, so the value must outlast it. The byte count is
    // an eighth of the width: 1728 gives 216 and 2432 gives 304.
    EXPECT_EQ(c.width, FaxLineWidth());
    EXPECT_EQ(c.width / 8, FaxLineBytes());
    ASSERT_GE(p.lines.size(), 2u);
    // The extended language goes with any line wider than 1728, so B4 at 2048 needs it as well as
    // A3.
    EXPECT_EQ(c.width > 1728 ? "@PJL ENTER LANGUAGE=FCLEX" : "@PJL ENTER LANGUAGE=FCL", p.lines[1]);
  }
}

struct SenderCase {
  const char *colorSpace;
  const char *icon;
  int modelNumber;
  bool sender;
};

TEST(FaxPrologue, SenderLineOnlyForModelsThatTakeIt) {
  // The rows sit on both sides of each lowest model number: 15 for RGB, 2 for gray with a KVSInk
  // icon, 8 for other gray devices. Gray without an icon follows the limit of 8, which is why
  // model 2 gets no line there.
  const SenderCase cases[] = {
      {"RGB", "/Icons/KVInkMFPA3.icns", 15, true},
      {"RGB", "/Icons/KVInkMFPA3.icns", 14, false},
      {"CMYK", nullptr, 20, true},
      {"Gray", "/Icons/KVSInkMFP.icns", 2, true},
      {"Gray", "/Icons/KVSInkMFP.icns", 1, false},
      {"Gray", "/Icons/KVLaserMFP.icns", 8, true},
      {"Gray", "/Icons/KVLaserMFP.icns", 7, false},
      {"Gray", nullptr, 8, true},
      {"Gray", nullptr, 2, false},
      {"DeviceGray", "/Icons/KVLaserMFP.icns", 8, true},
  };
  for (const SenderCase &c : cases) {
    SCOPED_TRACE(std::string(c.colorSpace) + " " + (c.icon ? c.icon : "(no icon)") + " " +
                 std::to_string(c.modelNumber));
    ModelPpd model;
    model.colorSpace = c.colorSpace;
    model.icon = c.icon;
    model.modelNumber = c.modelNumber;
    Prologue p = beginJob(model, "");
    ASSERT_EQ(0, p.status);
    EXPECT_EQ(c.sender, hasLineStartingWith(p.lines, "\x1bUSERNAME["));
    // The sender line, when written, comes right after the language switch.
    if (c.sender) {
      EXPECT_EQ("\x1bUSERNAME[user]", p.lines[2]);
    }
  }
}

TEST(FaxPrologue, SenderNameIsCutAndCannotLeaveItsBrackets) {
  ModelPpd model;
  // With the default model number 10 there would be no sender line, and lines[2] would be the
  // date.
  model.modelNumber = 15;
  // The first name is cut after 20 characters, at t. In the second, the bracket, the tab and the
  // escape each become one space, so the length stays the same and the closing bracket is the
  // writer's own.
  const struct {
    std::string user, line;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "\x1bUSERNAME[abcdefghijklmnopqrst]"},
      {"ab]cd\tef\x1b", "\x1bUSERNAME[ab cd ef ]"},
  };
  for (const auto &c : cases) {
    Prologue p = beginJob(model, "", 612, 792, c.user);
    ASSERT_EQ(0, p.status);
    ASSERT_GE(p.lines.size(), 3u);
    EXPECT_EQ(c.line, p.lines[2]);
  }
  // A line feed in the name stays inside the line.
  Prologue p = beginJob(model, "", 612, 792, "a\nb");
  // A line feed that got through would split the entry, leaving an unclosed bracket in lines[2].
  ASSERT_GE(p.lines.size(), 3u);
  EXPECT_EQ("\x1bUSERNAME[a b]", p.lines[2]);
}

struct DestinationCase {
  const char *what;
  const char *options;
  std::vector<std::string> numbers; // DIALNUM values, in order
  short status;
};

// The single number comes first, then entries 0 to count - 1 by index, whatever their order in the
// options. With count=4, entry 0 empty and entry 2 missing, only 111 and 333 are dialed. With
// count=0 an existing entry 0 is ignored.
TEST(FaxPrologue, DestinationsEachFollowedBySendFax) {
  const std::string s = "com.korvane.print.PrintSettings.";
  const DestinationCase cases[] = {
      {"single number", "faxnum=0123456", {"0123456"}, 0},
      {"NULL number and a list with a NULL entry",
       "faxnum=NULL count=2 faxarray..a.0=0123456 faxarray..a.1=NULL",
       {"0123456"},
       0},
      {"empty number; empty and missing entries skipped",
       "faxnum= count=4 faxarray..a.0= faxarray..a.1=111 faxarray..a.3=333",
       {"111", "333"},
       0},
      {"number first, then the list in index order",
       "faxnum=999 count=2 faxarray..a.1=222 faxarray..a.0=111",
       {"999", "111", "222"},
       0},
      {"count 0", "faxnum=999 count=0 faxarray..a.0=111", {"999"}, 0},
      {"count 32767, the largest",
       "count=32767 faxarray..a.0=111 faxarray..a.32766=222",
       {"111", "222"},
       0},
      {"numbers cannot leave their brackets", "faxnum='01]2\t3'", {"01 2 3"}, 0},
  };
  for (const DestinationCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Prefix every option name with the print-settings namespace.
    std::string options;
    std::string word;
    std::istringstream words(c.options);
    // Splits at spaces only, so the quoted number keeps its tab. A value with a space in it could
    // not be written in this table.
    while (std::getline(words, word, ' '))
      options += s + word + " ";
    Prologue p = beginJob(ModelPpd{}, options);
    EXPECT_EQ(c.status, p.status);
    std::vector<std::string> expected;
    // Every number has its own send line, so a skipped entry must leave out both lines, not just
    // the dial line.
    for (const std::string &n : c.numbers) {
      expected.push_back("\x1b"
                         "DIALNUM[" +
                         n + "]");
      expected.push_back("\x1bSENDFAX[]");
    }
    // Everything after the resolution line.
    auto it = std::find(p.lines.begin(), p.lines.end(), "\x1bRESOLUTION[FINE]");
    // Fatal, because it + 1 below would be invalid if the resolution line were not found.
    ASSERT_NE(p.lines.end(), it);
    // Comparing the whole rest of the output also catches an extra dial or send line, which a
    // search for the expected ones would miss.
    EXPECT_EQ(expected, std::vector<std::string>(it + 1, p.lines.end()));
  }
}

std::vector<std::string> dialLines(const std::vector<std::string> &lines) {
  std::vector<std::string> dials;
  for (const std::string &l : lines)
    if (l.compare(0, 9,
                  "\x1b"
                  "DIALNUM[") == 0)
      dials.push_back(l.substr(9, l.size() - 10));
  return dials;
}

struct PhoneCase {
  const char *what;
  const char *cupsFax;
  std::string options;
  int language;
  std::string number;             // StandardFaxNumber
  std::vector<std::string> dials; // DIALNUM values of a fax job
};

// On a fax queue the standard phone and faxPrefix options make a fax job
// when the print dialog gave no number of its own; the dialog's numbers
// are never dialled twice with them.
TEST(FaxPrologue, PhoneAndFaxPrefixOnFaxQueues) {
  const std::string k = "com.korvane.print.PrintSettings.";
  const PhoneCase cases[] = {
      {"phone on a fax queue", "True", "phone=0123456", kLanguageFax, "0123456", {"0123456"}},
      {"faxPrefix goes in front",
       "True",
       "faxPrefix=9 phone=0123456",
       kLanguageFax,
       "90123456",
       {"90123456"}},
      {"cupsFax read without case", "true", "phone=1", kLanguageFax, "1", {"1"}},
      {"no fax queue", nullptr, "phone=0123456", kLanguageColor, "", {}},
      {"cupsFax False", "False", "phone=0123456", kLanguageColor, "", {}},
      {"faxPrefix alone", "True", "faxPrefix=9", kLanguageColor, "", {}},
      {"None is no number", "True", "phone=None faxPrefix=None", kLanguageColor, "", {}},
      {"empty phone", "True", "phone=", kLanguageColor, "", {}},
      {"Custom. of PPD text options",
       "True",
       "phone=Custom.555 faxPrefix=Custom.0",
       kLanguageFax,
       "0555",
       {"0555"}},
      {"dial characters kept, commas pause",
       "True",
       "phone='+1 (555) 123-4567,,8#*w'",
       kLanguageFax,
       "+1(555)123-4567pp8#*w",
       {"+1(555)123-4567pp8#*w"}},
      {"escapes decoded, blanks left out",
       "True",
       "phone=01%2D2%203%33 faxPrefix='9 '",
       kLanguageFax,
       "901-233",
       {"901-233"}},
      {"the dialog's number wins",
       "True",
       k + "outputmenu=Facsimile " + k + "faxnum=777 phone=1",
       kLanguageFax,
       "",
       {"777"}},
      {"the dialog's list wins",
       "True",
       k + "outputmenu=Facsimile " + k + "count=1 " + k + "faxarray..a.0=888 phone=1",
       kLanguageFax,
       "",
       {"888"}},
  };
  for (const PhoneCase &c : cases) {
    SCOPED_TRACE(c.what);
    ModelPpd model;
    model.cupsFax = c.cupsFax;
    {
      FaxJob job(model, c.options);
      EXPECT_EQ(1, GetModel(job.ppd()));
      EXPECT_EQ(c.language, ModelLanguage());
      EXPECT_EQ(c.number, StandardFaxNumber(job.ppd()));
    }
    if (c.language != kLanguageFax) continue;
    Prologue p = beginJob(model, c.options);
    ASSERT_EQ(0, p.status);
    EXPECT_EQ(c.dials, dialLines(p.lines));
    EXPECT_EQ("\x1bSENDFAX[]", p.lines.back());
  }
}

// A count that cannot be read whole, or that the list's 16-bit index cannot
// reach, gives no job at all: not one byte for the device, not even the
// single number or the closing UEL.
TEST(FaxPrologue, CountsThatCannotBeReadAreRefusedBeforeAnyByte) {
  const struct {
    const char *what;
    const char *count;
  } cases[] = {
      {"not a number", "abc"},
      {"trailing text", "1x"},
      {"empty", "''"},
      {"negative", "-1"},
      {"one past the largest", "32768"},
      {"65536, which 16 bits read as 0", "65536"},
      {"65537, which 16 bits read as 1", "65537"},
      {"beyond what a long holds", "99999999999999999999"},
      {"control bytes and DEL, shown on the DEBUG line", "'2\x01\x7f'"},
  };
  const std::string s = "com.korvane.print.PrintSettings.";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The single number and entry 0 are both valid, so the count is the only reason to refuse the
    // job.
    FaxJob job(ModelPpd{},
               s + "faxnum=999 " + s + "count=" + c.count + " " + s + "faxarray..a.0=111");
    cups_page_header2_t h = pageHeader(612, 792);
    JobData sdata = {};
    // Starts at the success value, so the 1 expected below has to come from the call.
    short status = 0;
    std::string out;
    const std::string err = kvtest::CaptureStderr([&] {
      out = kvtest::CaptureDeviceData([&] {
        // The epilogue runs as well, although the prologue has failed, so that the empty output
        // also proves that MEndJob_FAX holds back its UEL.
        status = MBeginJob_FAX(&h, job.ppd(), &sdata);
        MEndJob_FAX();
      });
    });
    EXPECT_EQ(1, status);
    EXPECT_EQ("", out);
    // Position 0 means the error must be the first thing on stderr; a DEBUG line may follow it.
    EXPECT_EQ(0u, err.find("ERROR: The number of fax destinations is not valid.\n")) << err;
    // The refused value can hold control bytes, and none may reach the log raw. Bytes from 0x80 up
    // are allowed, and unsigned char keeps them from comparing as negative.
    for (unsigned char ch : err)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << "byte " << int(ch) << " in " << err;
  }
  // The job after a refused one ends with its UEL again.
  short status = -1;
  // No prologue runs in between, so the refused job's own epilogue must already have cleared the
  // refusal.
  EXPECT_EQ("\x1b%-12345X", kvtest::CaptureDeviceData([&] { status = MEndJob_FAX(); }));
  EXPECT_EQ(0, status);
}

TEST(FaxPrologue, DateIsDayMonthYearAndTimeInLocalTime) {
  const char *savedTz = getenv("TZ");
  // Copied at once, because setenv below may overwrite or release the text that getenv points to.
  std::string saved = savedTz ? savedTz : "";
  // POSIX zone strings count hours west of UTC, so JST-9 is nine hours ahead and turns 09:05 into
  // 18:05, while EST5 turns it into 04:05. The single-digit days, months and hours show the zero
  // padding.
  const struct {
    const char *tz;
    time_t t;
    const char *text;
  } cases[] = {
      {"UTC", 1765962300, "17/12/2025(09:05:00)"},  {"UTC", 981173106, "03/02/2001(04:05:06)"},
      {"UTC", 0, "01/01/1970(00:00:00)"},           {"JST-9", 1765962300, "17/12/2025(18:05:00)"},
      {"EST5", 1765962300, "17/12/2025(04:05:00)"},
  };
  for (const auto &c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ before the time is converted.
    tzset();
    EXPECT_STREQ(c.text, GetDateTime_FAX(c.t)) << c.tz << " " << c.t;
  }
  // An unset TZ and an empty one mean different things, so the pointer, not the copied text,
  // decides how to restore it.
  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The writer stores nothing once its descriptor has failed, and it only
// writes when its buffer is full. Filling the buffer up to the start of
// line k therefore makes line k the first write that falls short.
struct FailCase {
  const char *what;
  ModelPpd ppd;
  unsigned pointsW, pointsH;
  const char *options;
  // Counts from zero over the full prologue, date line included. The numbers shift by one for a
  // model with a sender line: the resolution line is 3 for the default model but would be 4 for
  // model number 15.
  size_t failingLine;
  short status;
};

// Queues n filler bytes in pieces that the writer keeps in its buffer (a
// large block would be written at once, and fail at once).
void queueFiller(size_t n) {
  std::vector<char> piece(4096, 'x');
  // The last piece is cut to what is left: 10000 bytes go out as 4096, 4096 and 1808. With n at 0
  // nothing is queued.
  for (size_t done = 0; done < n; done += piece.size())
    OutWrite(piece.data(), std::min(piece.size(), n - done));
}

short beginJobFailingAt(const FailCase &c) {
  // The same job, written in full, gives the lengths of the lines before k.
  Prologue full = beginJob(c.ppd, c.options, c.pointsW, c.pointsH);
  EXPECT_EQ(0, full.status);
  EXPECT_LT(c.failingLine, full.lines.size());
  size_t before = 0;
  for (size_t i = 0; i < c.failingLine && i < full.lines.size(); i++)
    before += full.lines[i].size() + 1;

  // Created only after the full run has ended and freed its options and PPD, since both jobs use
  // the same shared state.
  FaxJob job(c.ppd, c.options);
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  // With the read end closed, any write to the pipe fails. SIGPIPE must be ignored, or its default
  // action would kill the test before the write could return an error.
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  OutReset();
  OutSetFd(fds[1]);
  // The earlier lines then fill the buffer exactly, and the first byte of the failing line forces
  // the write.
  queueFiller(OutMaxReserve() - before);
  // Proves that the filler caused no write. If it had, the job would fail at its first line
  // whatever failingLine says.
  EXPECT_FALSE(OutFailed());
  cups_page_header2_t h = pageHeader(c.pointsW, c.pointsH);
  JobData sdata = {};
  short status = MBeginJob_FAX(&h, job.ppd(), &sdata);
  EXPECT_TRUE(OutFailed());
  // The writer goes back to standard output before the pipe is closed, so later tests do not
  // inherit the failed state or a closed descriptor.
  OutReset();
  OutSetFd(1);
  close(fds[1]);
  return status;
}

TEST(FaxPrologue, ShortWritesFailWithTheirStatus) {
  ModelPpd color15;
  color15.modelNumber = 15;
  // The language line reports its own length with the line end, 23 + 1 = 24 for FCL and 25 + 1 =
  // 26 for FCLEX; the other checked lines report 1. A failed date write shows up only at the
  // resolution line, so the date has no case.
  const FailCase cases[] = {
      {"first line", ModelPpd{}, 612, 792, "", 0, 1},
      {"FCL line: its length", ModelPpd{}, 612, 792, "", 1, 24},
      {"FCLEX line: its length", ModelPpd{}, 842, 1191, "", 1, 26},
      {"sender line", color15, 612, 792, "", 2, 1},
      {"resolution line (after the unchecked date)", ModelPpd{}, 612, 792, "", 3, 1},
      {"dial line", ModelPpd{}, 612, 792, "com.korvane.print.PrintSettings.faxnum=1", 4, 1},
      {"send line of a list entry", ModelPpd{}, 612, 792,
       "com.korvane.print.PrintSettings.count=1 com.korvane.print.PrintSettings.faxarray..a.0=1", 5,
       1},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, beginJobFailingAt(c));
  }
}

TEST(FaxEpilogue, UelAloneAndItsStatus) {
  short status = -1;
  EXPECT_EQ("\x1b%-12345X", kvtest::CaptureDeviceData([&] { status = MEndJob_FAX(); }));
  EXPECT_EQ(0, status);

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  OutReset();
  OutSetFd(fds[1]);
  // Here the buffer is filled completely, so the first byte of the UEL already forces the write
  // that fails.
  queueFiller(OutMaxReserve());
  EXPECT_FALSE(OutFailed());
  EXPECT_EQ(1, MEndJob_FAX());
  OutReset();
  OutSetFd(1);
  close(fds[1]);
}

// The whole filter, as the scheduler runs it.
kvtest::RunResult runFaxJob(const std::string &ppd, const std::string &options,
                            const std::vector<kvtest::Page> &pages) {
  kvtest::RunOptions o;
  // The usual CUPS filter arguments: job id, user, title, copies and options. With no file name
  // after them the raster comes from standard input. The user name is the one expected in the
  // sender line.
  o.args = {"7", "alice", "Fax title", "1", options};
  o.env["PPD"] = kvtest::PpdPath(ppd);
  o.input = kvtest::MakeRaster(pages);
  return kvtest::RunFilter(o);
}

kvtest::Page blankPage(unsigned pointsW, unsigned pointsH) {
  kvtest::Page p;
  p.header = pageHeader(pointsW, pointsH);
  p.header.cupsBitsPerColor = 1;
  p.header.cupsBitsPerPixel = 1;
  // Rounds up to whole bytes: a Letter page is 1700 pixels wide, so (1700 + 7) / 8 = 213 bytes
  // hold a line, the last one only half used.
  p.header.cupsBytesPerLine = (p.header.cupsWidth + 7) / 8;
  // In a black color space zero bits mean no ink, so the page is white.
  p.pixels.assign(p.header.cupsBytesPerLine * p.header.cupsHeight, 0);
  return p;
}

struct JobCase {
  const char *what;
  const char *ppd;
  unsigned pointsW, pointsH;
  const char *options;
  std::vector<std::string> lines; // the prologue without its date line
  int status;
};

TEST(FaxFilter, PrologueAndExitStatusOfWholeJobs) {
  const std::string fax = "com.korvane.print.PrintSettings.outputmenu=Facsimile "
                          "com.korvane.print.PrintSettings.";
  const JobCase cases[] = {
      {"A3 ink device, Letter page: no sender line, FCL",
       "korvane-mfp-fax-a3.ppd",
       612,
       792,
       "faxnum=0123456",
       {"\x1b%-12345X@PJL", "@PJL ENTER LANGUAGE=FCL", "\x1bRESOLUTION[FINE]",
        "\x1b"
        "DIALNUM[0123456]",
        "\x1bSENDFAX[]"},
       0},
      {"A3 ink device, A3 page: FCLEX",
       "korvane-mfp-fax-a3.ppd",
       842,
       1191,
       "faxnum=0123456",
       {"\x1b%-12345X@PJL", "@PJL ENTER LANGUAGE=FCLEX", "\x1bRESOLUTION[FINE]",
        "\x1b"
        "DIALNUM[0123456]",
        "\x1bSENDFAX[]"},
       0},
      {"mono laser device: sender line",
       "korvane-mfp-fax.ppd",
       595,
       842,
       "count=1 com.korvane.print.PrintSettings.faxarray..a.0=555",
       {"\x1b%-12345X@PJL", "@PJL ENTER LANGUAGE=FCL", "\x1bUSERNAME[alice]",
        "\x1bRESOLUTION[FINE]",
        "\x1b"
        "DIALNUM[555]",
        "\x1bSENDFAX[]"},
       0},
  };
  for (const JobCase &c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::RunResult r = runFaxJob(c.ppd, fax + c.options, {blankPage(c.pointsW, c.pointsH)});
    EXPECT_EQ(c.status, r.status) << r.err;
    size_t data = r.out.find("\x1bWIDTH[");
    if (data == std::string::npos) data = r.out.find("\x1bPUTDATA[");
    const std::string uel = "\x1b%-12345X";
    ASSERT_EQ(0u, r.out.compare(r.out.size() - uel.size(), uel.size(), uel));
    std::string prologue =
        r.out.substr(0, data == std::string::npos ? r.out.size() - uel.size() : data);
    std::vector<std::string> lines;
    for (const std::string &l : Lines(prologue))
      if (l.compare(0, 5,
                    "\x1b"
                    "DATE") != 0)
        lines.push_back(l);
    EXPECT_EQ(c.lines, lines);
    EXPECT_NE(std::string::npos, r.err.find("PAGE: 1 1\n"));
    if (c.status) {
      EXPECT_NE(std::string::npos, r.err.find("ERROR: Initializing printer for new job failed.\n"));
      EXPECT_EQ(std::string::npos, data) << "no page data after a failed prologue";
    } else {
      EXPECT_NE(std::string::npos, data);
    }
  }
}

// The fax PPDs are fax queues: phone alone makes the job a fax.
TEST(FaxFilter, PhoneMakesAFaxOnTheFaxPpds) {
  for (const char *ppd : {"korvane-mfp-fax.ppd", "korvane-mfp-fax-a3.ppd"}) {
    SCOPED_TRACE(ppd);
    kvtest::RunResult r = runFaxJob(ppd, "faxPrefix=0 phone=0123456", {blankPage(595, 842)});
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "@PJL ENTER LANGUAGE=FCL"));
    EXPECT_EQ(std::vector<std::string>{"00123456"}, dialLines(lines));
    EXPECT_NE(std::string::npos, r.out.find("\x1bPUTDATA["));
  }
}

// A phone number that is no dial string fails the job before the device
// gets anything, as the printer application refuses it; no number at all
// prints.
TEST(FaxFilter, PhoneThatCannotBeDialledFailsTheJob) {
  const struct {
    const char *what;
    const char *options;
    bool refused;
  } cases[] = {
      {"letters", "phone=abc", true},
      {"a letter among digits", "phone=0123x456", true},
      {"a bracket, escaped", "phone=01%5D23", true},
      {"a control character, escaped", "phone=012%093", true},
      {"a prefix that cannot be dialled", "faxPrefix=9x phone=0123", true},
      {"no number: empty", "phone=", false},
      {"no number: None", "phone=None", false},
      {"no number at all", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::RunResult r = runFaxJob("korvane-mfp-fax.ppd", c.options, {blankPage(595, 842)});
    if (c.refused) {
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_EQ("", r.out);
      EXPECT_NE(std::string::npos, r.err.find("ERROR: The fax number is not valid.\n")) << r.err;
    } else {
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(std::string::npos, r.out.find("ENTER LANGUAGE=FCL")) << "printed, not faxed";
      EXPECT_NE(std::string::npos, r.out.find("ENTER LANGUAGE = PWGRASTER"))
          << r.out.substr(0, 200);
    }
  }
}

// A refused count fails the job before the device gets anything.
TEST(FaxFilter, RefusedCountFailsTheJobWithNothingSent) {
  const std::string fax = "com.korvane.print.PrintSettings.outputmenu=Facsimile "
                          "com.korvane.print.PrintSettings.faxnum=0123456 "
                          "com.korvane.print.PrintSettings.count=";
  // Read as 16 bits, 65536 would be 0 and the job would go on to dial faxnum alone. The empty
  // output shows that this does not happen.
  for (const char *count : {"-1", "65536"}) {
    SCOPED_TRACE(count);
    kvtest::RunResult r = runFaxJob("korvane-mfp-fax.ppd", fax + count, {blankPage(595, 842)});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("ERROR: The number of fax destinations is not valid.\n"))
        << r.err;
  }
}

} // namespace
