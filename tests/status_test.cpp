// The device status channel driven in-process against a fake device: the
// back channel is a pipe on descriptor 3, the side channel a socket pair on
// descriptor 4 whose far end a thread serves the way a CUPS back end does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/outstream.h"
#include "platform/safepoint.h"
#include "platform/textconv.h"
#include "status/blackprint.h"
#include "status/channel.h"
#include "status/devio.h"
#include "status/panel.h"
#include "status/pjlstatus.h"
#include "status/poll.h"
#include "status/record.h"
#include "status/snmp.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// The PJL universal exit sequence, which opens and closes the request blocks expected below.
const std::string kUEL = "\x1b%-12345X";

// One scripted answer. The defaults let a test write just the fields it needs, as in
// {CUPS_SC_STATUS_OK, "1", 0.6} for a slow answer.
struct SnmpAnswer {
  SnmpAnswer(cups_sc_status_t s = CUPS_SC_STATUS_OK, std::string v = "", double d = 0,
             std::string n = "")
      : status(s), value(std::move(v)), delay(d), nameOid(std::move(n)) {}
  // With a status other than OK the value is not sent; the answer then has no data.
  cups_sc_status_t status;
  std::string value;
  double delay;        // seconds before the answer is sent
  std::string nameOid; // OID named in the answer, when not the one asked
};

// Plays the back end on the far end of the side channel.
class FakeBackEnd {
public:
  // Takes ownership of the descriptor and starts serving at once, so a test may ask as soon as the
  // object exists.
  explicit FakeBackEnd(int fd) : fd_(fd), thread_([this] { serve(); }) {}
  // The order matters. stop_ ends a delay in progress, shutdown wakes a thread blocked in read,
  // and the join waits for it. The descriptor is closed last, so that its number cannot be reused
  // while the thread may still read or write it.
  ~FakeBackEnd() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Replaces any earlier answer for the object. The lock lets a test change the script while the
  // thread is serving; a request already picked up keeps the answer it started with.
  void Answer(const std::string &oid, SnmpAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[oid] = answer;
  }
  void Bidi(cups_sc_status_t status, std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    bidiStatus_ = status;
    bidiReply_ = reply;
  }
  // Returns a copy made under the lock, since the thread may append while the test compares.
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

private:
  // Side channel message: command, status, data length as two bytes with the high one first, then
  // the data. 300 bytes of data give the length bytes 1 and 44. MSG_NOSIGNAL keeps a closed far
  // end from killing the test program with SIGPIPE.
  void send(int command, int status, const std::string &data) {
    std::string msg(4, '\0');
    msg[0] = static_cast<char>(command);
    msg[1] = static_cast<char>(status);
    msg[2] = static_cast<char>(data.size() >> 8);
    msg[3] = static_cast<char>(data.size() & 255);
    msg += data;
    (void)!::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
  }
  // Serves one request after the other, so a delayed answer also holds up the requests behind it.
  // SnmpAnswersNeverGoToTheWrongQuery depends on this order.
  void serve() {
    for (;;) {
      unsigned char head[4];
      // End of file or an error ends the thread; this is how closing or shutting down the socket
      // stops the server.
      if (read(fd_, head, 4) != 4) return;
      size_t len = (static_cast<size_t>(head[2]) << 8) | head[3];
      std::string data(len, '\0');
      if (len && read(fd_, &data[0], len) != static_cast<ssize_t>(len)) return;
      // A unique_lock, because the SNMP branch has to release it before its delay.
      std::unique_lock<std::mutex> lock(mutex_);
      if (head[0] == CUPS_SC_CMD_GET_BIDI) {
        send(head[0], bidiStatus_, bidiReply_);
      } else if (head[0] == CUPS_SC_CMD_SNMP_GET) {
        // Going through c_str() drops the NUL that ends the OID in the request; with it, neither
        // the map lookup nor the comparison with Asked() would match.
        std::string oid(data.c_str());
        asked_.push_back(oid);
        auto it = answers_.find(oid);
        if (it == answers_.end()) {
          send(head[0], CUPS_SC_STATUS_NOT_IMPLEMENTED, "");
          continue;
        }
        // Copied before the lock is released, as a test may replace the entry during the delay.
        SnmpAnswer a = it->second;
        lock.unlock();
        // Slept in steps of 10 ms, so that the destructor does not have to sit out an answer
        // delayed by ten seconds.
        for (double waited = 0; waited < a.delay && !stop_; waited += 0.01)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string named = a.nameOid.empty() ? oid : a.nameOid;
        // The data of a good answer is the object's OID, a NUL, then the value. Naming another OID
        // here plays an answer that belongs to a different question.
        send(head[0], a.status, a.status == CUPS_SC_STATUS_OK ? named + '\0' + a.value : "");
      } else {
        send(head[0], CUPS_SC_STATUS_NOT_IMPLEMENTED, "");
      }
    }
  }
  int fd_;
  // Atomic because the delay loop reads it without holding the mutex.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, SnmpAnswer> answers_;
  std::vector<std::string> asked_;
  cups_sc_status_t bidiStatus_ = CUPS_SC_STATUS_OK;
  std::string bidiReply_ = "\x01";
  // Declared last, since members are initialised in order of declaration: the thread starts to use
  // the mutex, the maps and stop_ as soon as it exists.
  std::thread thread_;
};

// Printer reasons for both outcomes of the black-print check. A PPD without them gets the same
// answer from the check but no STATE line.
const char kBothBlackReasons[] =
    "*cupsIPPReason com.korvane.print-black-report/Printing in black: \"\"\n"
    "*cupsIPPReason com.korvane.print-noblack-warning/No black printing: \"\"\n";
// Declaring this reason is what adds the code set and language inquiries to the request blocks of
// devices other than kinds 0 and 3.
const char kGenericReason[] =
    "*cupsIPPReason com.korvane.generic-warning/Check the printer: \"\"\n";

// Moves fd above the descriptors under test, so that putting one end on 3
// or 4 cannot close another.
int high(int fd) {
  // F_DUPFD picks the lowest free descriptor from 20 up, well away from 3 and 4.
  int h = fcntl(fd, F_DUPFD, 20);
  close(fd);
  return h;
}

// dup2 closes whatever was open on the target. fd must differ from target, or the close would take
// away the descriptor just placed; high() ensures that.
void moveTo(int fd, int target) {
  dup2(fd, target);
  close(fd);
}

class StatusChannel : public ::testing::Test {
protected:
  // The pair of channels is built before any code under test runs, because that code finds them by
  // number alone.
  void SetUp() override {
    ResetStatusRecord();
    UsePpd("");
    int bc[2], sc[2];
    ASSERT_EQ(0, pipe(bc));
    ASSERT_EQ(0, socketpair(AF_LOCAL, SOCK_STREAM, 0, sc));
    // All four ends are lifted before one is placed. pipe() may itself have returned 3 and 4, and
    // putting the socket on 4 would then close the pipe's write end.
    for (int *fd : {&bc[0], &bc[1], &sc[0], &sc[1]})
      *fd = high(*fd);
    moveTo(bc[0], 3);
    backWrite_ = bc[1];
    moveTo(sc[0], 4);
    backend_.reset(new FakeBackEnd(sc[1]));
  }
  // Closing 4 gives the fake back end its end of file before it is destroyed. The reader's state
  // is reset too, as an unfinished line would otherwise be joined to the first data of the next
  // test.
  void TearDown() override {
    close(4);
    backend_.reset();
    // Negative after CloseBackChannel(); closing the old number again could hit a descriptor
    // opened since.
    if (backWrite_ >= 0) close(backWrite_);
    close(3);
    unsetenv("PPD");
    ResetStatusRecord();
    ResetBackChannelReader();
  }
  // May be called again within a test to switch to a PPD with other reasons.
  void UsePpd(const std::string &extra) {
    setenv("PPD", WriteTempFile(FixturePpd("*DefaultColorSpace: RGB\n" + extra), ".ppd").c_str(),
           1);
  }
  // The data waits in the pipe until it is read, so tests can send it before they start the code
  // that reads. There must be a reader on 3 and room in the pipe, or the write would fail or
  // block.
  void DeviceSends(const std::string &data) {
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(backWrite_, data.data(), data.size()));
  }
  // The reader still gets what was sent before, and then the end of the data.
  void CloseBackChannel() {
    close(backWrite_);
    backWrite_ = -1;
  }
  FakeBackEnd &Backend() { return *backend_; }

private:
  int backWrite_ = -1;
  std::unique_ptr<FakeBackEnd> backend_;
};

// Lets a missing text be compared and printed like a real one.
std::string Str(const char *text) {
  return text ? text : "(null)";
}

// Uses the steady clock, so that a change of the system time cannot spoil the limits tested. If f
// throws, no time is returned; the cancel tests therefore catch inside f.
double Seconds(const std::function<void()> &f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Reply parser

TEST_F(StatusChannel, ReplyParser) {
  const std::string longText(100, 'A');
  const std::string cut(56, 'A'); // 64 characters of the line, less "DISPLAY="
  struct Case {
    const char *name;
    std::string data;
    // 0 stands for not determined yet. kEncodingInvalidId is different: the encoding was looked
    // for and none is usable, so panel text is dropped.
    uint32_t encodingBefore;
    long long code;
    // UTF-8 text, or null for none. The quotes around a panel text are removed in the Windows-1252
    // and Shift_JIS cases and kept in the UTF-8 one.
    const char *display;
    uint32_t encodingAfter;
  } cases[] = {
      {"status reply in Windows-1252 loses its quotes",
       "CODE=10023\r\nDISPLAY=\"Pr\xe9t \xe0 imprimer\"\r\nONLINE=TRUE\r\n\f",
       kEncodingWindowsLatin1, 10023, "Pr\xc3\xa9t \xc3\xa0 imprimer", kEncodingWindowsLatin1},
      {"status reply in UTF-8 keeps its quotes",
       "CODE=10023\r\nDISPLAY=\"Pr\xc3\xa9t\"\r\nONLINE=TRUE\r\n\f", kEncodingUTF8, 10023,
       "\"Pr\xc3\xa9t\"", kEncodingUTF8},
      {"panel text in Shift_JIS", "DISPLAY=\"\x88\xf3\x8d\xfc\"\r\n", kEncodingShiftJIS, 0,
       "\xe5\x8d\xb0\xe5\x88\xb7", kEncodingShiftJIS},
      {"bytes that are not Shift_JIS give no text", "DISPLAY=\x81\r\n", kEncodingShiftJIS, 0,
       nullptr, kEncodingShiftJIS},
      {"no usable encoding gives no text", "DISPLAY=READY\r\n", kEncodingInvalidId, 0, nullptr,
       kEncodingInvalidId},
      {"undetermined encoding in PJL mode becomes unusable", "DISPLAY=READY\r\n", 0, 0, nullptr,
       kEncodingInvalidId},
      {"a line without its end is dropped", "CODE=40000", kEncodingUTF8, 0, nullptr, kEncodingUTF8},
      {"code set HPUTF8 wins over the language answer",
       "@PJL DINQUIRE STRINGCODESET\r\nHPUTF8\r\n@PJL INQUIRE LANG\r\nCZECH\r\n", 0, 0, nullptr,
       kEncodingUTF8},
      {"other code set, then the language",
       "@PJL DINQUIRE STRINGCODESET\r\nISO8859-1\r\n@PJL INQUIRE LANG\r\nCZECH\r\n", 0, 0, nullptr,
       kEncodingWindowsLatin2},
      {"language not in the table", "@PJL INQUIRE LANG\r\nKLINGON\r\n", kEncodingWindowsLatin1, 0,
       nullptr, kEncodingInvalidId},
      {"Japanese panel", "@PJL INQUIRE LANG\r\nJAPANESE\r\n", 0, 0, nullptr, kEncodingShiftJIS},
      {"the devices' spelling of Dutch", "@PJL INQUIRE LANG\r\nDUCTH\r\n", 0, 0, nullptr,
       kEncodingWindowsLatin1},
      // The black-print answer counts only where it was asked for.
      {"a STATUS line is no news and the lines after it count",
       "@PJL INFO BLACKPRINT\r\nSTATUS=FALSE\r\nCODE=10001\r\n", kEncodingUTF8, 10001, nullptr,
       kEncodingUTF8},
      {"a long line is cut to 64 characters", "DISPLAY=" + longText + "\r\nCODE=5\r\n",
       kEncodingUTF8, 5, cut.c_str(), kEncodingUTF8},
      {"a form-feed line expects the code set past a CODE= line", "\f\r\nCODE=7\r\nHPUTF8\r\n",
       kEncodingWindowsLatin1, 7, nullptr, kEncodingUTF8},
      {"maintenance lines keep the expectation",
       "@PJL DINQUIRE STRINGCODESET\r\nINFOMAINTE=1\r\nHPUTF8\r\n", 0, 0, nullptr, kEncodingUTF8},
      {"any other line ends the expectation",
       "@PJL DINQUIRE STRINGCODESET\r\nONLINE=TRUE\r\nHPUTF8\r\n", kEncodingWindowsLatin1, 0,
       nullptr, kEncodingWindowsLatin1},
      {"bare line ends of both kinds", "\n\n\rCODE=12\n\r", kEncodingUTF8, 12, nullptr,
       kEncodingUTF8},
      {"sign and blanks before the code", "CODE= -42x\r\n", kEncodingUTF8, -42, nullptr,
       kEncodingUTF8},
      {"control characters in panel text become blanks",
       "DISPLAY=A\x1b"
       "B\tC\x7f\r\n",
       kEncodingUTF8, 0, "A B C ", kEncodingUTF8},
      {"binary junk", std::string("\x00\xff\x1b%-12345X\x00\r\n\x80\x81", 16), kEncodingUTF8, 0,
       nullptr, kEncodingUTF8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetStatusRecord();
    SetStatusMode(kStatusModePJL);
    SetEncodingNum(c.encodingBefore);
    // The length is passed along because the junk case contains NUL bytes. The result is the full
    // length even when lines were cut, dropped or not understood.
    int result = parseBackChannelData(c.data.data(), static_cast<int>(c.data.size()));
    EXPECT_EQ(static_cast<int>(c.data.size()), result);
    EXPECT_EQ(c.code, ::Status().statusCode);
    EXPECT_EQ(Str(c.display), Str(::Status().displayText));
    EXPECT_EQ(c.encodingAfter, EncodingNum());
  }
}

TEST_F(StatusChannel, BackChannelReads) {
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingUTF8);
  ::Status().statusCode = 40038;
  ::Status().displayText = "old";

  // A silent device costs the time-out and no more, and leaves a cleared
  // record.
  std::string err;
  // Silence gives a negative result and no DEBUG line, unlike the end of the data further down,
  // which gives 0 and a line of its own.
  double t = Seconds([&] { err = CaptureStderr([] { EXPECT_LT(getBackChannelData(0.0), 0); }); });
  EXPECT_LT(t, 0.2);
  EXPECT_EQ("", err);
  // The old code and text must be gone even though nothing arrived, or a stale paper-out would be
  // reported again.
  EXPECT_EQ(0, ::Status().statusCode);
  EXPECT_EQ(nullptr, ::Status().displayText);
  char buf[16];
  t = Seconds([&] { EXPECT_EQ(-1, DeviceBackChannelRead(buf, sizeof(buf), 0.4)); });
  // The lower limit shows that the read really waits; it is a little under 0.4 s to allow for
  // timer rounding.
  EXPECT_GT(t, 0.35);
  EXPECT_LT(t, 1.5);

  DeviceSends("CODE=40038\r\nDISPLAY=Paper out\r\n");
  // 12 bytes for the CODE line and 19 for the DISPLAY line.
  err = CaptureStderr([] { EXPECT_EQ(31, getBackChannelData(0.0)); });
  EXPECT_EQ("DEBUG:  cupsBackChannelRead 31 bytes.\n", err);
  EXPECT_EQ(40038, ::Status().statusCode);
  EXPECT_EQ("Paper out", Str(::Status().displayText));

  // Data, then the end of it: the data first, then the end alone.
  DeviceSends("CODE=10001\r\n");
  // Data and end are both there before the read. The first call must return the 12 bytes and not
  // the end, which is left to the second call.
  CloseBackChannel();
  EXPECT_EQ(12, getBackChannelData(5.0));
  EXPECT_EQ(10001, ::Status().statusCode);
  err = CaptureStderr([] { EXPECT_EQ(0, getBackChannelData(5.0)); });
  EXPECT_EQ("DEBUG:  cupsBackChannelRead 0 bytes.\n", err);
}

// One read takes everything that is waiting, and a line whose end has not
// come yet waits for it. The steps run in order on one back channel.
TEST_F(StatusChannel, BackChannelReadsEverythingWaitingAndCarriesLinesOver) {
  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingUTF8);
  // 16 blocks of 67 bytes, 1072 bytes in front of the current reply. A read that stopped early
  // would report one of these old paper-out states.
  std::string stale;
  for (int i = 0; i < 16; i++)
    stale += "@PJL USTATUS DEVICE\r\nCODE=41000\r\nDISPLAY=PAPER OUT\r\nONLINE=FALSE\r\n\f";
  const std::string longDisplay = "DISPLAY=" + std::string(2000, 'A');
  struct Step {
    const char *name;
    std::string sent;
    long long code;
    const char *display;
  };
  const std::string cut(56, 'A'); // 64 characters of the line, less "DISPLAY="
  // The record is cleared at each read, so a code expected as 0 also shows that the step before
  // left nothing behind. "CODE=4100" must not count as 4100: with the "0" of the next step it is
  // 41000.
  const Step steps[] = {
      {"16 stale paper-out replies before the ready one: ready",
       stale + "@PJL USTATUS DEVICE\r\nCODE=10001\r\nDISPLAY=READY\r\nONLINE=TRUE\r\n\f", 10001,
       "READY"},
      {"the first part of a line: nothing yet", "@PJL USTATUS DEVICE\r\nCODE=4100", 0, nullptr},
      {"its end completes it", "0\r\nDISPLAY=PAPER OUT\r\n", 41000, "PAPER OUT"},
      {"a line that never ends is read whole", std::string(3000, 'x'), 0, nullptr},
      {"its rest is skipped, the next line counts", "xxx\r\nCODE=10023\r\n", 10023, nullptr},
      {"a long line waiting for its end", longDisplay, 0, nullptr},
      {"keeps its first 64 characters", "AAAA\r\n", 0, cut.c_str()},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    DeviceSends(step.sent);
    const int n = static_cast<int>(step.sent.size());
    // The result counts the bytes newly read, not those carried over: completing the code takes 22
    // bytes, although the finished line began in the step before.
    std::string err = CaptureStderr([n] { EXPECT_EQ(n, getBackChannelData(0.0)); });
    EXPECT_EQ("DEBUG:  cupsBackChannelRead " + std::to_string(n) + " bytes.\n", err);
    EXPECT_EQ(step.code, ::Status().statusCode);
    EXPECT_EQ(Str(step.display), Str(::Status().displayText));
  }
  ResetBackChannelReader();
}

// ---------------------------------------------------------------------------
// Request blocks

TEST_F(StatusChannel, RequestBlocks) {
  const std::string on = "@PJL USTATUS DEVICE=ON \n" + kUEL;
  const std::string inquiries = "@PJL DINQUIRE STRINGCODESET\r\n@PJL INQUIRE LANG\r\n";
  const std::string status = "@PJL INFO STATUS\n";
  struct Case {
    const char *name;
    int kind;
    bool generic;
    std::string middle;
  } cases[] = {
      {"ink, generic declared", 0, true, ""},
      {"ink", 0, false, ""},
      {"mono laser, generic declared", 1, true, inquiries + status},
      {"mono laser", 1, false, status},
      {"colour laser, generic declared", 2, true, inquiries},
      {"colour laser", 2, false, ""},
      {"SInk, generic declared", 3, true, ""},
      {"SInk", 3, false, ""},
      {"unknown kind, generic declared", -1, true, inquiries},
      {"unknown kind", -1, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(c.generic ? kGenericReason : "");
    Model().deviceKind = c.kind;
    // The order within the block is fixed: inquiries, then INFO STATUS, then the request for
    // unsolicited status, closed by the exit sequence.
    EXPECT_EQ(kUEL + "@PJL\n" + c.middle + on, CaptureDeviceData(setDeviceOn));
  }
  // Compared once, with the state left by the last case; this block has no inquiries.
  EXPECT_EQ(kUEL + "@PJL\n@PJL USTATUS DEVICE=OFF \n" + kUEL, CaptureDeviceData(setDeviceOff));
}

// ---------------------------------------------------------------------------
// SNMP

TEST_F(StatusChannel, SnmpObjects) {
  SetStatusMode(kStatusModeSNMP);
  // Set beforehand, so that converting the panel text does not first ask the device for its
  // encoding.
  SetEncodingNum(kEncodingWindowsLatin1);
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "40038"});
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "\"Bac \xe0 papier vide\""});
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1"});
  // Leading blanks, a sign and trailing text are accepted around the number; the result is 14.
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "  +14 apples"});

  std::string err = CaptureStderr([] { EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0)); });
  // Counts the value alone, without the OID and NUL that come before it in the message.
  EXPECT_EQ("DEBUG:  cupsSideChannelRead 5 bytes.\n", err);
  EXPECT_EQ(40038, ::Status().statusCode);

  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "0"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0));
  EXPECT_EQ(40038, ::Status().statusCode) << "a code of 0 is not stored";
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "-3"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 3.0));
  EXPECT_EQ(40038, ::Status().statusCode) << "a negative code is not stored";

  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("Bac \xc3\xa0 papier vide", Str(::Status().displayText));
  EXPECT_EQ(1, getSideChannelSNMPData(kBlackPrintID, 5.0));
  EXPECT_EQ(14, getSideChannelSNMPData(kLanguageID, 0.5));

  // No answer, an empty answer, and a back end without SNMP.
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_TIMEOUT, ""});
  // The number printed is the side channel status: 3 is a time-out, 1 is OK with an empty value
  // and 7 is not implemented. The OK case shows that a good status without data also counts as no
  // answer.
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 5.0)); });
  EXPECT_EQ("DEBUG: No response! 3\n", err);
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, ""});
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 5.0)); });
  EXPECT_EQ("DEBUG: No response! 1\n", err);
  err = CaptureStderr([] { EXPECT_EQ(0, getSideChannelSNMPData("1.3.6.1.2.1.1.1.0", 5.0)); });
  EXPECT_EQ("DEBUG: No response! 7\n", err);

  // A 2048-byte panel text does not fit the converter: no text, no overrun.
  ::Status().displayText = "kept?";
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, std::string(2048, 'x')});
  // The query still counts as answered. The previous text is cleared as well, so an old message
  // does not pass for the one that could not be converted.
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ(nullptr, ::Status().displayText);
  // Panel text with a line end cannot add a line of its own.
  SetEncodingNum(kEncodingUTF8);
  // A STATE: line on standard error is a command to the scheduler, so the line end must become a
  // blank before the text can reach the log.
  Backend().Answer(kStatusMsgID, {CUPS_SC_STATUS_OK, "Ready\nSTATE: +media-jam-warning"});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusMsgID, 3.0));
  EXPECT_EQ("Ready STATE: +media-jam-warning", Str(::Status().displayText));
}

TEST_F(StatusChannel, SnmpAnswersNeverGoToTheWrongQuery) {
  SetStatusMode(kStatusModeSNMP);
  // The first query gives up after 0.2 s and its answer comes at 0.6 s, about 0.4 s into the next
  // query and ahead of that query's own answer. Taking it would return 1 instead of 7.
  Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1", 0.6});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "7"});
  // The black-print answer comes after this query gave up ...
  EXPECT_EQ(0, getSideChannelSNMPData(kBlackPrintID, 0.2));
  // ... and must not pass for the answer to the next query.
  EXPECT_EQ(7, getSideChannelSNMPData(kLanguageID, 3.0));
  // Asked again to show that no late answer is left over to shift the following ones.
  EXPECT_EQ(7, getSideChannelSNMPData(kLanguageID, 3.0));

  // An answer that names another object is not taken.
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "9", 0, kBlackPrintID});
  // The wrong answer is there at once, but the query goes on waiting for the right one until its
  // time is up; the limit shows that discarding an answer does not start the wait anew.
  double t = Seconds([] { EXPECT_EQ(0, getSideChannelSNMPData(kLanguageID, 0.3)); });
  EXPECT_LT(t, 1.0);

  // A time-out of 0 waits long enough for a back end that takes a moment.
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "10023", 0.3});
  EXPECT_EQ(1, getSideChannelSNMPData(kStatusID, 0.0));
  EXPECT_EQ(10023, ::Status().statusCode);
  // ... and no longer than that when the back end never answers.
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "10023", 5.0});
  t = Seconds([] { EXPECT_EQ(0, getSideChannelSNMPData(kStatusID, 0.0)); });
  // Both limits follow from kSnmpMinWait, so they move with it. The constant has to stay above the
  // 0.3 s used just before.
  EXPECT_GT(t, kSnmpMinWait - 0.1);
  EXPECT_LT(t, kSnmpMinWait + 0.5);
}

// Finding the encoding takes up to three questions. The first gives an index, here 3, which is
// appended to kCharCodeID to form the second. An answer of 106 settles on UTF-8 at once; for 2004
// the language number is asked as well and decides.
TEST_F(StatusChannel, DeviceCharCode) {
  SetStatusMode(kStatusModeSNMP);
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "3"});
  const std::string charsetOid = std::string(kCharCodeID) + ".3";
  Backend().Answer(charsetOid, {CUPS_SC_STATUS_OK, "106"});
  EXPECT_EQ(106, getDeviceCharCode());
  EXPECT_EQ(kEncodingUTF8, EncodingNum());
  // Proves the order of the two questions, and that the language was not asked.
  EXPECT_EQ((std::vector<std::string>{kCharCodeIndexID, charsetOid}), Backend().Asked());

  Backend().Answer(charsetOid, {CUPS_SC_STATUS_OK, "2004"});
  struct Case {
    // Also the expected result: when the language decides, its number is returned. Numbers outside
    // the table, such as 0, 21 and -1, make the encoding unusable.
    int language;
    uint32_t encoding;
  } cases[] = {
      {0, kEncodingInvalidId},        {1, kEncodingWindowsLatin1},  {11, kEncodingWindowsLatin1},
      {12, kEncodingWindowsLatin5},   {13, kEncodingWindowsLatin2}, {14, kEncodingShiftJIS},
      {15, kEncodingWindowsCyrillic}, {16, kEncodingWindowsLatin2}, {18, kEncodingWindowsLatin2},
      {19, kEncodingWindowsCyrillic}, {20, kEncodingWindowsLatin2}, {21, kEncodingInvalidId},
      {-1, kEncodingInvalidId},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, std::to_string(c.language)});
    // Back to undetermined, so that the encoding compared below comes from this case and not the
    // one before.
    SetEncodingNum(0);
    EXPECT_EQ(c.language, getDeviceCharCode());
    EXPECT_EQ(c.encoding, EncodingNum());
  }

  // An unknown localization: no further question.
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "-1"});
  size_t asked = Backend().Asked().size();
  std::string err = CaptureStderr([] { EXPECT_EQ(-1, getDeviceCharCode()); });
  EXPECT_NE(std::string::npos, err.find("DEBUG:  getDeviceCharCode(): unknown device charcode\n"));
  EXPECT_EQ(kEncodingInvalidId, EncodingNum());
  // One more question than before: with an index of -1 there is no charset object to ask for.
  EXPECT_EQ(asked + 1, Backend().Asked().size());

  // The first conversion determines the encoding once.
  Backend().Answer(kCharCodeIndexID, {CUPS_SC_STATUS_OK, "1"});
  Backend().Answer(std::string(kCharCodeID) + ".1", {CUPS_SC_STATUS_OK, "2252"});
  Backend().Answer(kLanguageID, {CUPS_SC_STATUS_OK, "3"});
  SetEncodingNum(0);
  // With the encoding at 0, converting a text first asks the device. Language 3 leads to
  // Windows-1252, where the byte e9 is an e with an acute accent.
  EXPECT_EQ("caf\xc3\xa9", Str(convertToUTF8String("caf\xe9")));
  asked = Backend().Asked().size();
  convertToUTF8String("again");
  // The encoding found is kept, so a second conversion costs no traffic.
  EXPECT_EQ(asked, Backend().Asked().size());

  SetStatusMode(kStatusModePJL);
  SetEncodingNum(kEncodingShiftJIS);
  // In PJL mode the encoding comes from the device's replies, so nothing is changed here and the
  // result is 0. With no channel it is -1, and the encoding stays undetermined.
  EXPECT_EQ(0, getDeviceCharCode());
  EXPECT_EQ(kEncodingShiftJIS, EncodingNum());
  SetStatusMode(kStatusModeNone);
  SetEncodingNum(0);
  EXPECT_EQ(-1, getDeviceCharCode());
  EXPECT_EQ(0u, EncodingNum());
}

// ---------------------------------------------------------------------------
// Black-print check

TEST_F(StatusChannel, BlackPrintCheck) {
  const std::string off = kUEL + "@PJL\n@PJL USTATUS DEVICE=OFF \n" + kUEL;
  const std::string inquiry = kUEL + "@PJL\n@PJL INFO BLACKPRINT\n" + kUEL + "\f";
  const std::string on = kUEL + "@PJL\n@PJL USTATUS DEVICE=ON \n" + kUEL; // ink: no inquiries
  const std::string yes = "INFO: \nSTATE: +com.korvane.print-black-report\n";
  const std::string no = "STATE: +com.korvane.print-noblack-warning\n";
  const std::string other(300, 'z');
  const std::string statusBlock = "CODE=40038\r\nONLINE=TRUE\r\n\f";
  struct Case {
    const char *name;
    // 2 is PJL over the back channel and 1 is SNMP over the side channel; with 0 and -1 the device
    // is not asked and the answer is no.
    int mode;
    bool declared;
    std::string reply; // back channel (mode 2) or black-print object (mode 1)
    bool answer;
    std::string out, err;
    // Arrives while the check is already waiting, so it has to be read separately. "STATUS=TR"
    // followed by "UE" must be joined before the line is judged.
    std::string later = ""; // back channel, 0.3 s after the reply
  } cases[] = {
      {"PJL, STATUS=TRUE", 2, true, "@PJL INFO BLACKPRINT\r\nSTATUS=TRUE\r\n", true,
       off + inquiry + on, "DEBUG:  cupsBackChannelRead 35 bytes.\n" + yes},
      {"PJL, STATUS=FALSE", 2, true, "STATUS=FALSE\r\n", false, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 14 bytes.\n" + no},
      // Without the answer until the deadline: no, after the whole wait.
      {"PJL, other data is no answer", 2, true, other, false, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 300 bytes.\n" + no},
      {"PJL, the status block first, then the refusal", 2, true, statusBlock, false,
       off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 26 bytes.\nDEBUG:  cupsBackChannelRead 14 bytes.\n" + no,
       "STATUS=FALSE\r\n"},
      {"PJL, the answer's line in two pieces", 2, true, "@PJL INFO BLACKPRINT\r\nSTATUS=TR", true,
       off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 31 bytes.\nDEBUG:  cupsBackChannelRead 4 bytes.\n" + yes,
       "UE\r\n"},
      {"PJL, reasons not declared", 2, false, "STATUS=TRUE\r\n", true, off + inquiry + on,
       "DEBUG:  cupsBackChannelRead 13 bytes.\n"},
      {"SNMP, allowed", 1, true, "1", true, "", "DEBUG:  cupsSideChannelRead 1 bytes.\n" + yes},
      {"SNMP, refused", 1, true, "0", false, "", "DEBUG:  cupsSideChannelRead 1 bytes.\n" + no},
      {"not watched", 0, true, "", false, "", no},
      {"no channel, reasons not declared", -1, false, "", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UsePpd(c.declared ? kBothBlackReasons : "");
    ResetStatusRecord();
    SetStatusMode(c.mode);
    Model().deviceKind = 0;
    // Already waiting in the pipe when the check starts, so turning status off must not throw it
    // away.
    if (c.mode == 2) DeviceSends(c.reply);
    if (c.mode == 1) Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, c.reply});
    ::Status().statusCode = 40038;
    ::Status().displayText = "Ink empty";
    bool answer = false;
    std::string err;
    // Sends the second part from another thread, because this one is blocked inside the check. It
    // uses the case by reference and is therefore joined before the next round.
    std::thread later([&] {
      if (c.later.empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      DeviceSends(c.later);
    });
    // Two captures, as the device data and the messages go to different outputs and are compared
    // separately.
    std::string out =
        CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); });
    later.join();
    EXPECT_EQ(c.answer, answer);
    EXPECT_EQ(c.out, out);
    EXPECT_EQ(c.err, err);
    // The SNMP query must clear the old ink-empty state; for the other modes this test makes no
    // claim about the record.
    if (c.mode == 1) {
      EXPECT_EQ(0, ::Status().statusCode);
      EXPECT_EQ(nullptr, ::Status().displayText);
    }
  }
}

// The check asks nothing in PJL mode when the program runs from the raster
// filter's bundle. The test program runs itself from such a bundle for this
// case (KV_IN_RASTER_BUNDLE set); the outer run checks what it printed.
TEST_F(StatusChannel, BlackPrintFromTheRasterFilterBundle) {
  // The inner run. An answer of yes is waiting and both reasons are declared, yet the check must
  // say no, send nothing and print nothing.
  if (getenv("KV_IN_RASTER_BUNDLE")) {
    ASSERT_TRUE(isCalledFromRasterFiler());
    UsePpd(kBothBlackReasons);
    SetStatusMode(kStatusModePJL);
    Model().deviceKind = 0;
    DeviceSends("STATUS=TRUE\r\n");
    // Starts as the opposite of the expected result, so that the check below cannot pass by
    // accident.
    bool answer = true;
    std::string err;
    std::string out =
        CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); });
    EXPECT_FALSE(answer);
    EXPECT_EQ("", out);
    EXPECT_EQ("", err);
    // In SNMP mode the bundle makes no difference.
    SetStatusMode(kStatusModeSNMP);
    Backend().Answer(kBlackPrintID, {CUPS_SC_STATUS_OK, "1"});
    EXPECT_TRUE(canBlackPrint());
    // Without this return the inner run would build a bundle and start yet another copy.
    return;
  }
  EXPECT_FALSE(isCalledFromRasterFiler());
  TempDir dir("kvbundle");
  ASSERT_NE("", dir.path());
  std::string bundle = dir.path() + "/KV.bundle/Contents";
  // The process number is spelled out because /proc/self would name the cp program instead of this
  // one.
  ASSERT_EQ(0, system(("mkdir -p " + bundle + "/MacOS && cp /proc/" + std::to_string(getpid()) +
                       "/exe " + bundle + "/MacOS/status_test")
                          .c_str()));
  // The identifier's odd capitals show that recognising the raster filter does not depend on case.
  // The stream is a temporary, so the file is closed before the copy is started.
  std::ofstream(bundle + "/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.korvane.filter.RaStErToKV</string>"
         "</dict></plist>\n";
  std::string cmd = "KV_IN_RASTER_BUNDLE=1 " + bundle +
                    "/MacOS/status_test --gtest_filter=*BlackPrintFromTheRasterFilterBundle "
                    ">/dev/null 2>&1";
  // The inner run's output is discarded; its exit status, 0 when its test passed, is what carries
  // the result.
  EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(StatusChannel, BlackPrintSilentDeviceMeansNo) {
  UsePpd(kBothBlackReasons);
  SetStatusMode(kStatusModePJL);
  Model().deviceKind = 0;
  bool answer = true;
  std::string err;
  // About five seconds of silence count as a refusal. The lower limit allows for rounding, the
  // upper one for a slow machine.
  double t = Seconds(
      [&] { CaptureDeviceData([&] { err = CaptureStderr([&] { answer = canBlackPrint(); }); }); });
  EXPECT_FALSE(answer);
  EXPECT_EQ("STATE: +com.korvane.print-noblack-warning\n", err);
  EXPECT_GT(t, 4.9);
  EXPECT_LT(t, 6.5);
}

// ---------------------------------------------------------------------------
// Model information

TEST(DetermineModel, FromThePpd) {
  struct Case {
    const char *name;
    std::string manufacturer, extra;
    int result, kind, modelNumber;
  } cases[] = {
      {"ink", "Korvane",
       "*APPrinterIconPath: \"/x/KVInk_ColorInk.icns\"\n*cupsCommands: \"Clean\"\n", 1, 0, 7},
      {"SInk", "Korvane", "*APPrinterIconPath: \"/x/KVSInk.icns\"\n*cupsCommands: \"Clean\"\n", 1,
       3, 7},
      {"colour laser", "Korvane", "*APPrinterIconPath: \"/x/KVCL_Laser.icns\"\n", -1, 2, 7},
      {"mono laser", "Korvane", "*APPrinterIconPath: \"/x/KVMono_Laser.icns\"\n", -1, 1, 7},
      {"no icon path", "Korvane", "*cupsCommands: \"Clean\"\n", 1, -1, 7},
      {"maker name as prefix", "KorvaneX", "*APPrinterIconPath: \"/x/CL.icns\"\n", -1, 2, 7},
      {"another maker, colour device", "Other", "*APPrinterIconPath: \"/x/Ink.icns\"\n", -1, 2, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string ppd = FixturePpd("*cupsModelNumber: 7\n" + c.extra);
    size_t at = ppd.find("*Manufacturer: \"Korvane\"");
    ppd.replace(at, 25, "*Manufacturer: \"" + c.manufacturer + "\"");
    setenv("PPD", WriteTempFile(ppd, ".ppd").c_str(), 1);
    ResetStatusRecord();
    EXPECT_EQ(c.result, determineModel());
    EXPECT_EQ(c.kind, Model().deviceKind);
    EXPECT_EQ(c.modelNumber, Model().modelNumber);
  }
  // With an unreadable PPD the kind and the model number must both be -1, so that they cannot be
  // taken for a real device.
  setenv("PPD", "/nonexistent.ppd", 1);
  ResetStatusRecord();
  EXPECT_EQ(-1, determineModel());
  EXPECT_EQ(-1, Model().deviceKind);
  EXPECT_EQ(-1, Model().modelNumber);
  unsetenv("PPD");
}

// A cancel that arrives while the status code waits for the device acts at
// once, not after the wait's time-out.
struct Cancelled {};
// Runs as the cancel action at a safe point, not in the signal handler, so it may throw. The
// request is cleared first; otherwise the next wait would be cancelled as well.
void throwCancelled() {
  SafePointClearCancel();
  throw Cancelled();
}
// Does no more than note the request; the interrupted wait then finds it and calls the action.
void requestCancel(int) {
  SafePointRequestCancel();
}

TEST_F(StatusChannel, CancelDuringAWaitActsAtOnce) {
  // The old handler is kept in order to be put back at the end, as it belongs to the whole
  // process.
  struct sigaction sa = {}, old;
  sa.sa_handler = requestCancel; // no SA_RESTART, as the filter's handlers
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  SafePointSetCancelAction(throwCancelled);
  // Answers after ten seconds, longer than the wait of five, so the query cannot end by being
  // answered.
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "1", 10.0});
  // The signal has to reach the waiting thread itself. Sent to the process, it could be delivered
  // to the fake back end's thread and interrupt nothing here.
  pthread_t self = pthread_self();
  struct Wait {
    const char *name;
    std::function<void()> wait;
  } waits[] = {
      {"back channel", [] { getBackChannelData(5.0); }},
      {"side channel", [] { getSideChannelSNMPData(kStatusID, 5.0); }},
  };
  for (const Wait &w : waits) {
    SCOPED_TRACE(w.name);
    std::thread signaller([self] {
      // Gives the main thread time to enter its wait. A signal that came earlier would test the
      // pending case, which has its own test below.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pthread_kill(self, SIGUSR1);
    });
    bool cancelled = false;
    double t = Seconds([&] {
      try {
        CaptureStderr(w.wait);
      } catch (const Cancelled &) {
        cancelled = true;
      }
    });
    signaller.join();
    EXPECT_TRUE(cancelled);
    // About 0.3 s is expected, against five seconds if the request were noticed at the time-out.
    EXPECT_LT(t, 1.0);
  }
  SafePointSetCancelAction(nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// The cancel's signal came while the filter was between two waits: the
// next wait must not run to its end (a hold would go on for 500 polls).
TEST_F(StatusChannel, CancelPendingBeforeAWaitActsAtOnce) {
  SafePointSetCancelAction(throwCancelled);
  Backend().Answer(kStatusID, {CUPS_SC_STATUS_OK, "1", 10.0});
  struct Wait {
    const char *name;
    std::function<void()> wait;
  } waits[] = {
      {"back channel", [] { getBackChannelData(5.0); }},
      {"side channel", [] { getSideChannelSNMPData(kStatusID, 5.0); }},
  };
  for (const Wait &w : waits) {
    SCOPED_TRACE(w.name);
    // No signal is involved, so nothing interrupts the wait; the code must look for a request
    // before it blocks.
    SafePointRequestCancel();
    bool cancelled = false;
    double t = Seconds([&] {
      try {
        CaptureStderr(w.wait);
      } catch (const Cancelled &) {
        cancelled = true;
      }
    });
    // Needed when a wait fails to act on the request, so that the leftover does not cancel the
    // next case and hide which one failed.
    SafePointClearCancel();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(t, 1.0);
  }
  SafePointSetCancelAction(nullptr);
}

// Runs without the fixture: neither channel is set up on 3 and 4, and these modes must return 0
// without trying them or printing a message.
TEST(PollSub, NoChannelAsksNothing) {
  for (int mode : {0, -1}) {
    ResetStatusRecord();
    SetStatusMode(mode);
    std::string err = CaptureStderr([] { EXPECT_EQ(0, getDeviceStatusSub(0.0)); });
    EXPECT_EQ("", err);
  }
}

} // namespace
