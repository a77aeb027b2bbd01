// The status query without a channel to the device.
#include <gtest/gtest.h>

#include <string>

#include "status/query.h"
#include "status/record.h"
#include "testutil.h"

using namespace kvtest;

namespace {

TEST(StatusQuery, NoChannelAsksNothing) {
  for (int mode : {0, -1}) {
    ResetStatusRecord();
    SetStatusMode(mode);
    std::string err = CaptureStderr([] { EXPECT_EQ(0, getDeviceStatusSub(0.0)); });
    EXPECT_EQ("", err);
  }
}

} // namespace
