// Option lookups, model detection, the band buffer and the platform layer,
// driven in-process.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter/jobloop.h"
#include "filter/funtable.h"
#include "job/model.h"
#include "job/options.h"
#include "platform/identity.h"
#include "platform/language.h"
#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "platform/textconv.h"
#include "raster/bandbuf.h"
#include "testutil.h"

using namespace kvtest;

namespace {

ppd_file_t *openPpd(const std::string &extra) {
  return ppdOpenFile(WriteTempFile(FixturePpd(extra), ".ppd").c_str());
}

// KVMonoColor has a default and two choices. KVEmpty names a default but lists no choices, for the
// lookup that has to give null in spite of the default line.
const std::string kColorOptionPpd = "*DefaultColorSpace: RGB\n"
                                    "*OpenUI *KVMonoColor: PickOne\n"
                                    "*DefaultKVMonoColor: FullColor\n"
                                    "*KVMonoColor FullColor: \"\"\n"
                                    "*KVMonoColor Mono: \"\"\n"
                                    "*CloseUI: *KVMonoColor\n"
                                    "*OpenUI *KVEmpty: PickOne\n"
                                    "*DefaultKVEmpty: Nothing\n"
                                    "*CloseUI: *KVEmpty\n";

// Each row parses fresh job options and asks for one keyword. A job value wins over the PPD
// default, even an empty one: "KVMonoColor=" gives "", not FullColor. Keywords the PPD does not
// know are answered from the job options alone, so the count is found and the absent faxnum gives
// null, as does a null keyword.
TEST(GetOption, JobValuesThenPpdDefaults) {
  ppd_file_t *ppd = openPpd(kColorOptionPpd);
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
  // With the job options freed, the PPD default is no longer offered either, although the PPD is
  // still open.
  EXPECT_EQ(nullptr, GetOption("KVMonoColor"));
  ppdClose(ppd);
}

TEST(GetOption, PpdIsNeverMarked) {
  ppd_file_t *ppd = openPpd(kColorOptionPpd);
  ParseOptions("KVMonoColor=Mono");
  SetThisPPD(ppd);
  ppdMarkOption(ppd, "KVMonoColor", "Mono"); // even a marked PPD keeps its written default
  // Empty job options leave the PPD as the sole source, so the Mono marked above would show up if
  // the lookup went by marks.
  ParseOptions("");
  SetThisPPD(ppd);
  EXPECT_STREQ("FullColor", GetOption("KVMonoColor"));
  FreeOptions();
  ppdClose(ppd);
}

// Type 3 is expected for the values containing Gray and 4 for the other colour spaces. Case
// counts: gray in lower case gives 4. A PPD without the DefaultColorSpace line gives 0, which the
// tests below use as no model.
TEST(Model, ColourSpaceDecidesTheKind) {
  struct Case {
    const char *extra;
    short type;
  } cases[] = {{"*DefaultColorSpace: Gray\n", 3}, {"*DefaultColorSpace: RGB\n", 4},
               {"*DefaultColorSpace: CMYK\n", 4}, {"*DefaultColorSpace: DeviceGrayK\n", 3},
               {"*DefaultColorSpace: gray\n", 4}, {"", 0}};
  for (const Case &c : cases) {
    ppd_file_t *ppd = openPpd(c.extra);
    ASSERT_NE(nullptr, ppd) << c.extra;
    EXPECT_EQ(c.type, GetModelType(ppd)) << c.extra;
    ppdClose(ppd);
  }
}

// The language is 10 when three things come together: a PPD with the KVOutput option, an
// outputmenu of exactly Facsimile, and a destination. A fax number is a destination, and so is a
// count such as 2 with an empty faxnum, but faxnum=NULL with count=0 is not. In the other rows the
// language equals the colour type, 3 or 4, and without a colour space both results are 0.
TEST(Model, FaxOnlyWithOutputOptionAndADestination) {
  const std::string faxPpd = "*DefaultColorSpace: Gray\n*OpenUI *KVOutput: PickOne\n"
                             "*DefaultKVOutput: Printer\n*KVOutput Printer: \"\"\n"
                             "*KVOutput Facsimile: \"\"\n*CloseUI: *KVOutput\n";
  const std::string k = "com.korvane.print.PrintSettings.";
  struct Case {
    const char *what;
    std::string ppdExtra, options;
    short result;
    int language;
  } cases[] = {
      {"print job", faxPpd, "", 1, 3},
      {"fax number", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum=0123", 1, 10},
      {"list only", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum= " + k + "count=2", 1, 10},
      {"NULL and zero", faxPpd, k + "outputmenu=Facsimile " + k + "faxnum=NULL " + k + "count=0", 1,
       3},
      {"no destination", faxPpd, k + "outputmenu=Facsimile", 1, 3},
      {"lower case facsimile", faxPpd, k + "outputmenu=facsimile " + k + "faxnum=0123", 1, 3},
      {"no KVOutput option", "*DefaultColorSpace: RGB\n",
       k + "outputmenu=Facsimile " + k + "faxnum=0123", 1, 4},
      {"no model", "", k + "outputmenu=Facsimile " + k + "faxnum=0123", 0, 0},
  };
  for (const Case &c : cases) {
    ppd_file_t *ppd = openPpd(c.ppdExtra);
    ParseOptions(c.options.c_str());
    SetThisPPD(ppd);
    EXPECT_EQ(c.result, GetModel(ppd)) << c.what;
    EXPECT_EQ(c.language, ModelLanguage()) << c.what;
    FreeOptions();
    ppdClose(ppd);
  }
}

// A colour PPD fills the table, and a PPD without a colour space is refused with 1 and leaves
// BeginJob null. The reset in between matters for that last check: without it BeginJob could still
// be the entry of the first model.
TEST(Model, FunctionTableFollowsTheLanguage) {
  ppd_file_t *ppd = openPpd("*DefaultColorSpace: RGB\n");
  ParseOptions("");
  SetThisPPD(ppd);
  GetModel(ppd);
  EXPECT_EQ(0, SetFunctionTable());
  EXPECT_NE(nullptr, FunctionTable().SendBandData);
  ResetFunctionTable();
  EXPECT_EQ(nullptr, FunctionTable().BeginJob);
  EXPECT_EQ(nullptr, FunctionTable().EndJob);
  ppdClose(ppd);
  ppd = openPpd("");
  GetModel(ppd);
  EXPECT_EQ(1, SetFunctionTable());
  EXPECT_EQ(nullptr, FunctionTable().BeginJob);
  FreeOptions();
  ppdClose(ppd);
}

// The size is bytes per line times lines, 5 * 3 = 15, all zero at first. Two kinds of bad size are
// told apart by their message: a zero line length is an invalid parameter, while -4 lines are
// reported as a lack of memory.
TEST(BandBuffer, CreateAndDestroy) {
  ASSERT_EQ(0, CreateBandBuf(5, 3));
  ASSERT_NE(nullptr, Planes());
  EXPECT_EQ(15u, PlanesSize());
  for (size_t i = 0; i < 15; i++)
    EXPECT_EQ(0, Planes()[i]);
  // The pointer is kept to show that a rejected call leaves the existing buffer in place.
  unsigned char *held = Planes();
  short status = 0;
  EXPECT_EQ("Invalid Parameter(s).\n", CaptureStderr([&] { status = CreateBandBuf(0, 100); }));
  EXPECT_EQ(1, status);
  EXPECT_EQ(held, Planes());
  DestroyBandBuf();
  EXPECT_EQ(nullptr, Planes());
  DestroyBandBuf();
  EXPECT_EQ(nullptr, Planes());
  EXPECT_EQ("ERROR: Insufficient memory!\n", CaptureStderr([&] { status = CreateBandBuf(1, -4); }));
  EXPECT_EQ(1, status);
  EXPECT_EQ(nullptr, Planes());
}

// Large bands reuse the previous mapping: what the last band left behind
// must not show through where the new band is to be zero.
TEST(BandBuffer, ReusedMemoryIsZeroWhereItMustBe) {
  // Lines of 1 MiB make the buffers 6, 4, 5 and 9 MiB in turn: the second and third fit into what
  // the first left behind, the last does not.
  const unsigned long bpl = 1 << 20;
  ASSERT_EQ(0, CreateBandBuf(bpl, 6));
  memset(Planes(), 0xAB, PlanesSize());
  DestroyBandBuf();
  ASSERT_EQ(0, CreateBandBuf(bpl, 4));
  // Counted in a plain loop with one check at the end, as an assertion for each of several million
  // bytes would be slow.
  size_t nonzero = 0;
  for (size_t i = 0; i < PlanesSize(); i++)
    nonzero += Planes()[i] != 0;
  EXPECT_EQ(0u, nonzero);
  memset(Planes(), 0xCD, PlanesSize());
  DestroyBandBuf();
  // The caller fills two lines itself; the other three are zero.
  ASSERT_EQ(0, CreateBandBufToFill(bpl, 5, 2));
  nonzero = 0;
  for (size_t i = 2 * bpl; i < PlanesSize(); i++)
    nonzero += Planes()[i] != 0;
  EXPECT_EQ(0u, nonzero);
  // Larger than what was kept: a fresh buffer.
  DestroyBandBuf();
  ASSERT_EQ(0, CreateBandBuf(bpl, 9));
  nonzero = 0;
  for (size_t i = 0; i < PlanesSize(); i++)
    nonzero += Planes()[i] != 0;
  EXPECT_EQ(0u, nonzero);
  DestroyBandBuf();
}

// The last page's EndPage failing leaves SIGTERM with the cancel sequence
// after the table is emptied: it must still end the job cleanly.
TEST(CancelSequence, AfterTheTableWasEmptied) {
  // EXPECT_EXIT runs its block in a child process, so the descriptor change and the exit do not
  // touch this one; the file carries the child's device output back. The exit code must be 0 and
  // standard error must contain "STATE: ".
  std::string path = WriteTempFile("");
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        OutSetFd(fd);
        ResetFunctionTable();
        CancelJob(SIGTERM);
      },
      ::testing::ExitedWithCode(0), "STATE: ");
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole device output is 16384 zero bytes, the same block sendNULLData produces, with
  // nothing from a function table entry.
  EXPECT_EQ(std::string(16384, '\0'), data);
}

TEST(ByteRoutines, CopyData) {
  for (short count : {0, 7, 8, 13}) {
    unsigned char src[16], dst[16];
    // Source bytes run from 1 to 16 and so differ from the 0xEE filler; a copy that goes past
    // count changes a filler byte and is caught.
    for (int i = 0; i < 16; i++)
      src[i] = static_cast<unsigned char>(i + 1), dst[i] = 0xEE;
    copyData(src, dst, count);
    for (int i = 0; i < 16; i++)
      EXPECT_EQ(i < count ? i + 1 : 0xEE, dst[i]) << count << " " << i;
  }
}

// The length includes the minus sign: -100 takes 4 characters and the smallest 32-bit value takes
// 11. That value is written as -2147483647 - 1 because 2147483648 does not fit in a 32-bit int.
TEST(ByteRoutines, NumericLength) {
  struct Case {
    long value;
    short length;
  } cases[] = {
      {0, 1}, {7, 1}, {10, 2}, {-5, 2}, {-100, 4}, {2147483647, 10}, {-2147483647 - 1, 11}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.length, NumericLength(c.value)) << c.value;
    EXPECT_EQ(c.length, static_cast<short>(std::to_string(c.value).size()));
  }
}

TEST(ByteRoutines, NullData) {
  std::string data = CaptureDeviceData([] { sendNULLData(); });
  EXPECT_EQ(std::string(16384, '\0'), data);
}

TEST(Writer, FailedStreamReportsShortWrites) {
  // /dev/full can be opened but fails each write with ENOSPC, like a device that has stopped
  // taking data.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  int old = OutFd();
  OutSetFd(fd);
  std::string big(3 << 20, 'x'); // more than the writer buffers
  EXPECT_LT(OutWrite(big.data(), big.size()), static_cast<long>(big.size()));
  EXPECT_TRUE(OutFailed());
  // Failure sticks: later writes take nothing and a flush reports -1 until OutReset.
  EXPECT_EQ(0, OutWrite("abc", 3));
  EXPECT_EQ(-1, OutFlush());
  OutReset();
  OutSetFd(old);
  close(fd);
  EXPECT_EQ("hello 42\n", CaptureDeviceData([] { EXPECT_EQ(9, OutPrintf("hello %d\n", 42)); }));
}

// A device connection reached through a sink: takes at most 64 KiB per
// call and, on the call given, acts as if SIGTERM arrived just then.
std::string gSunk;
// gSinkCalls counts calls, failed ones included. gCancelOnCall is compared with the count before
// it goes up, so 0 means the first call and -1 none.
int gSinkCalls = 0, gCancelOnCall = -1;
long takeSome(void *, const void *data, size_t n) {
  if (gSinkCalls++ == gCancelOnCall) SafePointRequestCancel();
  // Tested after the increment, so calls 3, 6, 9 and so on are interrupted and the writer has to
  // repeat them without losing or doubling data.
  if (gSinkCalls % 3 == 0) {
    errno = EINTR; // a signal cut the write short
    return -1;
  }
  if (n > 65536) n = 65536;
  gSunk.append(static_cast<const char *>(data), n);
  return static_cast<long>(n);
}
// The cancel sequence's stand-in: its marker must follow whole units.
void markCancel() {
  // The request is cleared first so that writing the marker does not find it still pending and
  // start the cancel action again.
  SafePointClearCancel();
  OutWrite("<CANCEL>", 8);
}

// One OutWrite is one unit for the device (a record, a fax command with
// its data): a cancel that arrives while it is written acts after it.
TEST(Writer, CancelNeverSplitsAUnit) {
  // The three sizes take different ways through the writer: 1000000 bytes are queued before a unit
  // of 100000, 5000 before one of 3 MiB, and 1048000 before one of 400000. In each the cancel
  // comes with the first sink call, while most of the data is still to be sent, and the marker
  // must come out last.
  const struct {
    const char *name;
    size_t queued; // bytes queued before the unit
    size_t unit;
  } cases[] = {
      {"unit that overflows the queue", 1000000, 100000},
      {"unit written straight from the caller", 5000, 3u << 20},
      {"unit behind a nearly full queue, written straight", 1048000, 400000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    gSunk.clear();
    gSinkCalls = 0;
    gCancelOnCall = 0;
    // The safe point action looks for a pending cancel; the cancel action then writes the marker
    // in place of ending the process.
    SafePointSetAction([] { SafePointCancelCheck(); });
    SafePointSetCancelAction(markCancel);
    OutSetSink(takeSome, nullptr);
    std::string before(c.queued, 'a'), unit(c.unit, 'u');
    // Many small units first, so that they sit in the queue.
    for (size_t at = 0; at < before.size(); at += 4000) {
      size_t n = before.size() - at < 4000 ? before.size() - at : 4000;
      ASSERT_EQ(static_cast<long>(n), OutWrite(before.data() + at, n));
    }
    // If the sink had been called already, the cancel would have come during the small writes and
    // the case would test something else.
    ASSERT_EQ(0, gSinkCalls) << "the small units were not queued";
    ASSERT_EQ(static_cast<long>(unit.size()), OutWrite(unit.data(), unit.size()));
    EXPECT_EQ(0, OutFlush());
    OutSetSink(nullptr, nullptr);
    SafePointSetAction(nullptr);
    SafePointSetCancelAction(nullptr);
    EXPECT_GT(gSinkCalls, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on failure; the marker's
    // position says enough.
    EXPECT_TRUE(gSunk == before + unit + "<CANCEL>")
        << "marker at " << gSunk.find("<CANCEL>") << " of " << gSunk.size();
  }
}

// Held print data read back from a file: straight to the descriptor, or
// through the queue to a sink, behind what was queued before.
TEST(Writer, FileContentsGoOutAsOneUnit) {
  // i * 7 repeats every 256 bytes as a byte value, so the i / 4096 term is added to tell
  // neighbouring blocks apart: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 after
  // truncation. Data taken one block off does not match.
  std::string content(3u << 20, '\0');
  for (size_t i = 0; i < content.size(); i++)
    content[i] = static_cast<char>(i * 7 + i / 4096);
  std::string path = WriteTempFile(content, ".bin");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "descriptor");
    std::string out;
    if (sink) {
      gSunk.clear();
      gSinkCalls = 0;
      gCancelOnCall = -1;
      OutSetSink(takeSome, nullptr);
      EXPECT_EQ(3, OutWrite("abc", 3));
      // The same fd serves both passes and the offset is given in the call, so the second result
      // must not depend on where the first left the file.
      EXPECT_EQ(2000000, OutWriteFile(fd, 1000, 2000000));
      EXPECT_EQ(0, OutFlush());
      OutSetSink(nullptr, nullptr);
      out = gSunk;
    } else {
      out = CaptureDeviceData([&] {
        EXPECT_EQ(3, OutWrite("abc", 3));
        EXPECT_EQ(2000000, OutWriteFile(fd, 1000, 2000000));
      });
    }
    EXPECT_TRUE(out == "abc" + content.substr(1000, 2000000)) << out.size() << " bytes";
  }
  // Past the file's end: the stream fails instead of sending short data.
  int devnull = open("/dev/null", O_WRONLY);
  int old = OutFd();
  OutSetFd(devnull);
  // The range starts 10 bytes before the end and asks for 100, so at most 10 can be read.
  EXPECT_LT(OutWriteFile(fd, static_cast<long long>(content.size()) - 10, 100), 100);
  EXPECT_TRUE(OutFailed());
  OutReset();
  OutSetFd(old);
  close(devnull);
  close(fd);
}

// A cancel during the wait for a slow descriptor acts there, without
// waiting for the device to take the data.
TEST(Writer, CancelActsWhileWaitingForASlowDevice) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Nobody reads from this pipe. Non-blocking mode makes a write to the full pipe return, so the
  // writer waits in its own code, where a cancel can be noticed.
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  static bool cancelled;
  cancelled = false;
  SafePointSetAction([] { SafePointCancelCheck(); });
  SafePointSetCancelAction([] {
    cancelled = true;
    SafePointClearCancel();
    // The real cancel sequence ends the process; here the writer is failed
    // so that the drain stops.
    throw 1;
  });
  int old = OutFd();
  OutSetFd(fds[1]);
  std::string data(100000, 'd'); // more than the pipe holds, less than a direct write
  ASSERT_EQ(static_cast<long>(data.size()), OutWrite(data.data(), data.size()));
  // The 300 ms give the flush time to fill the pipe and start waiting before the cancel is
  // requested.
  std::thread timer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SafePointRequestCancel();
  });
  auto start = std::chrono::steady_clock::now();
  bool thrown = false;
  try {
    OutFlush();
  } catch (int) {
    thrown = true;
  }
  // The thread is joined before the time is taken, so ms includes its sleep of about 300 ms; the
  // limit of 1500 leaves room for a slow machine but not for an endless wait.
  timer.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(ms, 1500);
  // The drain was abandoned with data still queued, so the writer is reset before its old
  // descriptor comes back.
  OutReset();
  OutSetFd(old);
  SafePointSetAction(nullptr);
  SafePointSetCancelAction(nullptr);
  close(fds[0]);
  close(fds[1]);
}

// Text conversion: each device encoding, invalid input, fixed-size output.
TEST(TextConversion, Encodings) {
  // outSize counts the terminator: abc fits in 4 bytes and fails with 3. The Shift_JIS character
  // becomes three UTF-8 bytes, so it fails with 3 as well. Rows marked false expect an empty
  // string rather than a partial result.
  struct Case {
    const char *what;
    std::string in;
    uint32_t from, to;
    size_t outSize;
    bool ok;
    std::string expected;
  } cases[] = {
      {"ascii", "Ready", kEncodingASCII, kEncodingUTF8, 16, true, "Ready"},
      {"utf-8 passes", "Pr\xc3\xaat", kEncodingUTF8, kEncodingUTF8, 16, true, "Pr\xc3\xaat"},
      {"windows-1252 euro", "\x80 5", kEncodingWindowsLatin1, kEncodingUTF8, 16, true,
       "\xe2\x82\xac 5"},
      {"windows-1250", "\x8a", kEncodingWindowsLatin2, kEncodingUTF8, 16, true, "\xc5\xa0"},
      {"windows-1251", "\xc0", kEncodingWindowsCyrillic, kEncodingUTF8, 16, true, "\xd0\x90"},
      {"windows-1254", "\xd0", kEncodingWindowsLatin5, kEncodingUTF8, 16, true, "\xc4\x9e"},
      {"shift_jis", "\x82\xa0", kEncodingShiftJIS, kEncodingUTF8, 16, true, "\xe3\x81\x82"},
      {"to ascii", "Toner", kEncodingUTF8, kEncodingASCII, 16, true, "Toner"},
      {"invalid utf-8", "\xc3\x28", kEncodingUTF8, kEncodingUTF8, 16, false, ""},
      {"high byte in ascii", "\xe9", kEncodingASCII, kEncodingUTF8, 16, false, ""},
      {"undefined windows-1252 byte", "\x81", kEncodingWindowsLatin1, kEncodingUTF8, 16, false, ""},
      {"cut shift_jis", "\x82", kEncodingShiftJIS, kEncodingUTF8, 16, false, ""},
      {"not expressible in ascii", "\xc3\xa9", kEncodingUTF8, kEncodingASCII, 16, false, ""},
      {"exactly fits", "abc", kEncodingUTF8, kEncodingUTF8, 4, true, "abc"},
      {"no room for the terminator", "abc", kEncodingUTF8, kEncodingUTF8, 3, false, ""},
      {"multi-byte result too long", "\x82\xa0", kEncodingShiftJIS, kEncodingUTF8, 3, false, ""},
      {"unknown encoding", "abc", 0x1234, kEncodingUTF8, 16, false, ""},
  };
  for (const Case &c : cases) {
    char out[32];
    // Filled with Z so that an empty result proves the function wrote a terminator even when it
    // failed.
    memset(out, 'Z', sizeof(out));
    bool ok = PlatformConvertText(c.in.data(), c.in.size(), c.from, c.to, out, c.outSize);
    EXPECT_EQ(c.ok, ok) << c.what;
    EXPECT_EQ(c.expected, std::string(out)) << c.what;
  }
}

// Unicode's table of well-formed byte sequences, at the edges of each row.
TEST(Utf8Sequence, EdgesOfTheWellFormedRanges) {
  // For a character the length is its size. For an invalid sequence it is the number of leading
  // bytes that could still have begun a character: E2 82 followed by z gives 2, while E0 9F gives
  // 1 because 9F cannot follow E0. A byte that can start nothing also counts 1. kUtf8CutShort
  // means that the input ended while the sequence was still possible.
  struct Case {
    const char *name;
    std::string bytes;
    PlatformUtf8Kind kind;
    size_t length;
  } cases[] = {
      {"U+007F", "\x7F", kUtf8Character, 1},
      {"U+0080", "\xC2\x80", kUtf8Character, 2},
      {"U+07FF", "\xDF\xBF", kUtf8Character, 2},
      {"U+0800", "\xE0\xA0\x80", kUtf8Character, 3},
      {"U+D7FF", "\xED\x9F\xBF", kUtf8Character, 3},
      {"U+E000", "\xEE\x80\x80", kUtf8Character, 3},
      {"U+FFFF", "\xEF\xBF\xBF", kUtf8Character, 3},
      {"U+10000", "\xF0\x90\x80\x80", kUtf8Character, 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", kUtf8Character, 4},
      {"continuation byte", "\x80", kUtf8Invalid, 1},
      {"C1: overlong two-byte", "\xC1\xBF", kUtf8Invalid, 1},
      {"E0 9F: overlong three-byte", "\xE0\x9F\xBF", kUtf8Invalid, 1},
      {"ED A0: surrogate", "\xED\xA0\x80", kUtf8Invalid, 1},
      {"F0 8F: overlong four-byte", "\xF0\x8F\xBF\xBF", kUtf8Invalid, 1},
      {"F4 90: above U+10FFFF", "\xF4\x90\x80\x80", kUtf8Invalid, 1},
      {"F5: above U+10FFFF", "\xF5\x80\x80\x80", kUtf8Invalid, 1},
      {"broken after two of three", "\xE2\x82z", kUtf8Invalid, 2},
      {"broken after three of four", "\xF0\x9F\x96z", kUtf8Invalid, 3},
      {"cut off after two of three", "\xE2\x82", kUtf8CutShort, 2},
      {"cut off after one of four", "\xF0", kUtf8CutShort, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlatformUtf8Kind kind = kUtf8Character;
    EXPECT_EQ(c.length, PlatformUtf8Sequence(c.bytes.data(), c.bytes.size(), &kind));
    EXPECT_EQ(c.kind, kind);
  }
}

// A bundle on disk: X/Contents/MacOS/<program> and X/Contents/Info.plist.
std::string makeBundle(const std::string &name, const char *infoPlist, bool binary = false) {
  // A new root for each call keeps bundles of the same name apart and lets them go with the
  // program's other folders at exit.
  std::string root = ProgramTempDir("kvbundle");
  std::string bundle = root + "/" + name;
  mkdir(bundle.c_str(), 0755);
  mkdir((bundle + "/Contents").c_str(), 0755);
  mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
  std::ofstream(bundle + "/Contents/MacOS/rastertokorvane") << "#!/bin/sh\n";
  if (infoPlist) {
    std::string data = infoPlist;
    if (binary) {
      // libplist turns the XML into its binary form. The result may contain zero bytes, so it is
      // copied with its length, and then buffer and node are freed separately.
      plist_t p = nullptr;
      plist_from_xml(infoPlist, static_cast<uint32_t>(strlen(infoPlist)), &p);
      char *bin = nullptr;
      uint32_t len = 0;
      plist_to_bin(p, &bin, &len);
      data.assign(bin, len);
      free(bin);
      plist_free(p);
    }
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary) << data;
  }
  return bundle;
}

const char *kInfo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<plist version=\"1.0\"><dict>\n"
                    "<key>CFBundleIdentifier</key><string>com.korvane.filter.RasterToKV</string>\n"
                    "</dict></plist>\n";

TEST(Identity, BundleOfTheExecutable) {
  std::string xml = makeBundle("Raster.bundle", kInfo);
  EXPECT_EQ("com.korvane.filter.RasterToKV",
            PlatformBundleIdentifierFor((xml + "/Contents/MacOS/rastertokorvane").c_str()));
  std::string bin = makeBundle("Bin.bundle", kInfo, true);
  EXPECT_EQ("com.korvane.filter.RasterToKV",
            PlatformBundleIdentifierFor((bin + "/Contents/MacOS/rastertokorvane").c_str()));
  // A link to the program is resolved to the program inside the bundle.
  std::string link = xml + "/../link-to-filter";
  // The link lies next to the bundle, outside it, so its own path has no Contents/MacOS part to go
  // by.
  symlink((xml + "/Contents/MacOS/rastertokorvane").c_str(), link.c_str());
  EXPECT_EQ("com.korvane.filter.RasterToKV", PlatformBundleIdentifierFor(link.c_str()));
  EXPECT_TRUE(PlatformContainsNoCase("com.korvane.filter.RasterToKV", "raster"));
  EXPECT_FALSE(PlatformContainsNoCase("com.korvane.filter.CommandToKV", "raster"));
}

TEST(Identity, NoBundleNoIdentifier) {
  // All four bundles have the program in its place, so the empty result comes from Info.plist:
  // absent, without the key, with an integer for the key, or no property list at all.
  std::string noPlist = makeBundle("Empty.bundle", nullptr);
  std::string noId = makeBundle("NoId.bundle", "<plist version=\"1.0\"><dict>"
                                               "<key>CFBundleName</key><string>x</string>"
                                               "</dict></plist>");
  std::string notString =
      makeBundle("Num.bundle", "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                               "<integer>5</integer></dict></plist>");
  std::string garbage = makeBundle("Bad.bundle", "not a property list");
  for (const std::string &b : {noPlist, noId, notString, garbage})
    EXPECT_EQ("", PlatformBundleIdentifierFor((b + "/Contents/MacOS/rastertokorvane").c_str()))
        << b;
  EXPECT_EQ("", PlatformBundleIdentifierFor("/bin/sh"));
  EXPECT_EQ("", PlatformBundleIdentifierFor("/nonexistent/Contents/MacOS/x"));
  // The test program itself lives in no bundle.
  EXPECT_EQ("", PlatformMainBundleIdentifier());
}

TEST(Language, AppleLanguageBeforeLang) {
  struct Case {
    const char *apple, *lang, *expected;
  } cases[] = {
      {"fr", "de_DE.UTF-8", "fr"}, {nullptr, "de_DE.UTF-8", "de_DE.UTF-8"}, {"ja", nullptr, "ja"}};
  for (const Case &c : cases) {
    // A null entry unsets the variable, as the environment could hold a value from the previous
    // row or from the caller.
    c.apple ? setenv("APPLE_LANGUAGE", c.apple, 1) : unsetenv("APPLE_LANGUAGE");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    setupLanguage();
    ASSERT_NE(nullptr, PlatformPreferredLanguage());
    EXPECT_STREQ(c.expected, PlatformPreferredLanguage());
  }
  // Neither set: the earlier preference stays.
  unsetenv("APPLE_LANGUAGE");
  unsetenv("LANG");
  setupLanguage();
  // ja comes from the last row of the table, so a row added after it changes what is expected
  // here.
  EXPECT_STREQ("ja", PlatformPreferredLanguage());
}

} // namespace
