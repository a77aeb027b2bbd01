// The band buffer and the byte routines that fill and send it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "raster/bandbuf.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST(BandBuffer, CreateAndDestroy) {
  ASSERT_EQ(0, CreateBandBuf(5, 3));
  ASSERT_NE(nullptr, Planes());
  EXPECT_EQ(15u, PlanesSize());
  for (size_t i = 0; i < 15; i++)
    EXPECT_EQ(0, Planes()[i]);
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
  const unsigned long bpl = 1 << 20;
  ASSERT_EQ(0, CreateBandBuf(bpl, 6));
  memset(Planes(), 0xAB, PlanesSize());
  DestroyBandBuf();
  ASSERT_EQ(0, CreateBandBuf(bpl, 4));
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

} // namespace
