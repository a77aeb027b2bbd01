// The fuzz targets' checks must catch what they are there for: each broken
// device job and message text below is rejected, the good ones pass.
#include <cstdio>
#include <string>
#include <vector>

#include "devcheck.h"

// The page and status constants further down are built from this at static initialisation, which
// runs in order of definition within a file, so it has to stay above them.
static const std::string kUEL = "\x1b%-12345X";

// A PWG page header: "PwgRaster", width and height, 8 bits, sGray or sRGB.
static std::string pwgHeader(unsigned width, unsigned height, unsigned bpp) {
  // The checker steps over exactly 1796 bytes per header. Fields not set below stay zero, and so
  // does the byte after "PwgRaster", which the checker compares as the name's terminator.
  std::string h(1796, '\0');
  h.replace(0, 9, "PwgRaster");
  // Stores a value big-endian, as Reader::word reads it back: width 4 becomes 00 00 00 04 at
  // offset 372.
  auto word = [&h](size_t at, unsigned v) {
    for (int i = 0; i < 4; i++)
      h[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  word(372, width);
  word(376, height);
  word(384, 8);
  word(388, 8 * bpp);
  // Has to equal width times bytes per pixel or the page is refused: 4 pixels of 3 bytes give 12.
  word(392, width * bpp);
  word(400, bpp == 1 ? 18 : 19);
  word(420, bpp);
  return h;
}

// The title goes in raw, without the blanking of FieldValue, so a case can build a job whose title
// breaks its field. With empty pages the UEL directly behind "RaS2" ends the page loop at once.
static std::string printJob(const std::string &title, const std::string &pages) {
  return kUEL + "@PJL\n@PJL JOB NAME=\"" + title + "\"\n@PJL SET LOGINUSER=\"me\"\n" +
         "@PJL ENTER LANGUAGE = PWGRASTER\nRaS2" + pages + kUEL + "@PJL\n@PJL EOJ NAME=\"" + title +
         "\"\n" + kUEL;
}

// The literal is split after \x1b because a hex escape takes every hex digit that follows, and the
// D and A of DATE are hex digits.
static std::string faxJob(const std::string &commands) {
  return kUEL +
         "@PJL\n@PJL ENTER LANGUAGE=FCL\n\x1b"
         "DATE[01/02/2026(10:00:00)\t2]\n" +
         commands + kUEL;
}

// Two lines of 4 gray pixels of 0x80: one record for both (repeat byte 1),
// a run of 4 (count byte 3).
static const std::string kGoodPage = pwgHeader(4, 2, 1) + std::string("\x01\x03\x80", 3);

// title is what the checker is told to expect, separate from the title already inside data, so the
// two can differ on purpose. good is the expected verdict.
struct JobCase {
  const char *name;
  std::string data;
  const char *title;
  bool failed;
  bool good;
};

// The status channel's blocks on a watched USB device, and a cancelled or
// cut-off job, each checked as a whole job, a prefix or a cancelled job.
enum class Check { Whole, Prefix, Cancelled };

// pjlStatus decides whether the checker skips status blocks at all; check picks the entry point.
struct StopCase {
  const char *name;
  std::string data;
  Check check;
  bool pjlStatus;
  bool good;
};

// These lines have to match the checker's list byte for byte, including the blank before the
// newline in the USTATUS lines.
static const std::string kDeviceOn =
    kUEL + "@PJL\n@PJL INFO STATUS\n@PJL USTATUS DEVICE=ON \n" + kUEL;
static const std::string kDeviceOff = kUEL + "@PJL\n@PJL USTATUS DEVICE=OFF \n" + kUEL;
// The form feed belongs to the inquiry. Left unskipped between two lines, it would be read as a
// repeat byte of 12, meaning 13 lines.
static const std::string kInquiry = kUEL + "@PJL\n@PJL INFO BLACKPRINT\n" + kUEL + "\f";
static const std::string kCancelZeros(16384, '\0');
static const std::string kEnd = kUEL + "@PJL\n@PJL EOJ NAME=\"t\"\n" + kUEL;

struct LinesCase {
  const char *name;
  std::string text;
  bool good;
};

int main() {
  // In the 4 by 2 gray pages, count byte 4 means 5 pixels in a 4-byte line, and repeat byte 2
  // means 3 lines on a 2-line page. With height 3, the record covers two lines and the closing UEL
  // is then read as a third line's record, which overruns the line.
  const std::vector<JobCase> jobs = {
      {"good print job", printJob("t", kGoodPage), "t", false, true},
      {"good job without pages", printJob("t", ""), "t", false, true},
      {"good fax job",
       faxJob("\x1b"
              "PUTDATA[3,abc]\n"),
       "t", false, true},
      {"failed first page: epilogue alone", kUEL + "@PJL\n@PJL EOJ NAME=\"t\"\n" + kUEL, "t", true,
       true},
      {"epilogue alone for a job that did not fail", kUEL + "@PJL\n@PJL EOJ NAME=\"t\"\n" + kUEL,
       "t", false, false},
      {"no UEL at the start", printJob("t", kGoodPage).substr(1), "t", false, false},
      {"title breaks out of its quotes", printJob("a\"b", kGoodPage), "a\"b", false, false},
      {"title's newline starts a PJL line", printJob("a\n@PJL X", kGoodPage), "a\n@PJL X", false,
       false},
      {"title changed in its field", printJob("other", kGoodPage), "t", false, false},
      {"pixel run past the line's end",
       printJob("t", pwgHeader(4, 2, 1) + std::string("\x01\x04\x80", 3)), "t", false, false},
      {"line repeat past the page's end",
       printJob("t", pwgHeader(4, 2, 1) + std::string("\x02\x03\x80", 3)), "t", false, false},
      {"page lines missing", printJob("t", pwgHeader(4, 3, 1) + std::string("\x01\x03\x80", 3)),
       "t", false, false},
      {"bytes per line not width times pixel size",
       printJob("t", pwgHeader(4, 2, 3).replace(392, 4, std::string("\0\0\0\x0b", 4)) +
                         std::string("\x01\x03\x80\x80\x80", 5)),
       "t", false, false},
      {"data behind the last UEL", printJob("t", kGoodPage) + "x", "t", false, false},
      {"PUTDATA count longer than its data",
       faxJob("\x1b"
              "PUTDATA[9,abc]\n"),
       "t", false, false},
      {"fax command value with a newline",
       faxJob("\x1b"
              "DIALNUM[12\n3]\n"),
       "t", false, false},
      {"unknown fax command",
       faxJob("\x1b"
              "FORMAT[1]\n"),
       "t", false, false},
  };
  const std::string job = printJob("t", kGoodPage);
  // Every job printed with title "t" has its first header at this offset, so it also serves to cut
  // the other jobs below. Adding 1796 lands behind the header, 1797 behind the first repeat byte.
  const size_t pageAt = job.find("PwgRaster");
  const std::string pages = kGoodPage + kGoodPage;
  // Records holding zero bytes need the explicit length, or the string would end at the first
  // zero. The unwatched job fails on its trailing block, since the leading one reads as ordinary
  // PJL lines. The broken record in the cut job asks for 10 pixels in a 4-byte line, an error more
  // data could not mend, so the prefix check still reports it. Zeros just before the cancel block
  // stay with the job, because only the last 16384 of the run are taken off.
  const std::vector<StopCase> stops = {
      {"watched job with its status blocks", kDeviceOn + job + kDeviceOff, Check::Whole, true,
       true},
      {"status blocks on a job that is not watched", kDeviceOn + job + kDeviceOff, Check::Whole,
       false, false},
      {"black-print inquiry between two lines",
       printJob("t", pwgHeader(4, 2, 1) + std::string("\x00\x03\x80", 3) + kInquiry +
                         std::string("\x00\x03\x80", 3)),
       Check::Whole, true, true},
      {"a status block with a line of its own between the pages",
       printJob("t", kGoodPage + kUEL + "@PJL\n@PJL SET X=1\n" + kUEL + kGoodPage), Check::Whole,
       true, false},
      {"job cut inside a page", job.substr(0, pageAt + 1800), Check::Prefix, false, true},
      {"job cut inside a status block", kDeviceOn.substr(0, 20), Check::Prefix, true, true},
      {"cut job with a broken line record",
       job.substr(0, pageAt + 1796) + std::string("\x01\x09\x80", 3), Check::Prefix, false, false},
      {"cancelled inside a page", job.substr(0, pageAt + 1797) + kCancelZeros + kEnd,
       Check::Cancelled, false, true},
      {"cancelled with the page's own zero bytes before the block",
       printJob("t", pwgHeader(4, 2, 1)).substr(0, pageAt + 1796) + std::string("\x00\x00\x00", 3) +
           kCancelZeros + kEnd,
       Check::Cancelled, false, true},
      {"cancelled watched job",
       kDeviceOn + printJob("t", pages).substr(0, pageAt + 100) + kCancelZeros + kEnd + kDeviceOff,
       Check::Cancelled, true, true},
      {"cancel without the zero block", job.substr(0, pageAt + 1797) + kEnd, Check::Cancelled,
       false, false},
      {"cancel block short by a byte", job.substr(0, pageAt + 1797) + kCancelZeros.substr(1) + kEnd,
       Check::Cancelled, false, false},
      {"pixel data behind the cancel block",
       job.substr(0, pageAt + 1797) + kCancelZeros + "\x01\x03\x80" + kEnd, Check::Cancelled, false,
       false},
  };
  // A carriage return does not end a line here; it is refused as a control byte. A prefix with
  // nothing behind it passes.
  const std::vector<LinesCase> lines = {
      {"known prefixes", "PAGE: 1\nERROR: x\nSTATE: \nINFO: \nDEBUG:  y\n", true},
      {"line without prefix", "PAGE: 1\nhello\n", false},
      {"control byte",
       "INFO: a\x1b"
       "b\n",
       false},
      {"DEL byte", "INFO: a\x7f\n", false},
      {"no final newline", "INFO: a", false},
      {"carriage return splits a line", "INFO: a\rSTATE: +x\n", false},
  };
  int failures = 0;
  for (const JobCase &c : jobs) {
    DeviceJob job;
    // The user "me" has to match the LOGINUSER that printJob writes.
    std::string why =
        CheckDeviceJob(reinterpret_cast<const unsigned char *>(c.data.data()), c.data.size(),
                       JobValues{"me", c.title, false}, c.failed, &job);
    bool passed = why.empty();
    // A refused bad case prints "ok" with its reason. Only the presence of an error is compared,
    // so the printed text shows which rule refused the job.
    printf("%s: %s%s%s\n", passed == c.good ? "ok" : "FAIL", c.name, why.empty() ? "" : " -> ",
           why.c_str());
    failures += passed != c.good;
  }
  {
    DeviceJob job;
    std::string data = printJob("t", kGoodPage);
    CheckDeviceJob(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                   JobValues{"me", "t", false}, false, &job);
    // Two lines of 4 one-byte pixels give 8 bytes of 0x80, which proves the repeat was expanded.
    // The size test comes first so that the index is valid.
    bool decoded =
        job.pwgPages.size() == 1 && job.pwgPages[0].pixels == std::vector<unsigned char>(8, 0x80);
    printf("%s: the good page decodes to its pixels\n", decoded ? "ok" : "FAIL");
    failures += !decoded;
  }
  for (const StopCase &c : stops) {
    DeviceJob parsed;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(c.data.data());
    JobValues values{"me", "t", c.pjlStatus};
    // Anything other than Whole or Prefix goes to the cancelled check, so a new Check value needs
    // its own branch.
    std::string why =
        c.check == Check::Whole    ? CheckDeviceJob(d, c.data.size(), values, false, &parsed)
        : c.check == Check::Prefix ? CheckJobPrefix(d, c.data.size(), values, &parsed)
                                   : CheckCancelledJob(d, c.data.size(), values, &parsed);
    bool passed = why.empty();
    printf("%s: %s%s%s\n", passed == c.good ? "ok" : "FAIL", c.name, why.empty() ? "" : " -> ",
           why.c_str());
    failures += passed != c.good;
  }
  for (const LinesCase &c : lines) {
    bool passed = CheckSchedulerLines(c.text).empty();
    printf("%s: %s\n", passed == c.good ? "ok" : "FAIL", c.name);
    failures += passed != c.good;
  }
  printf("%d failed\n", failures);
  // A single mismatch makes the exit status nonzero, after all cases have run.
  return failures ? 1 : 0;
}
