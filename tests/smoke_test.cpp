/*
 * Runs the filter with three arguments and expects the usage error and exit status 1.
 */
#include <gtest/gtest.h>

#include "testutil.h"

TEST(Smoke, NeedArguments) {
  kvtest::RunOptions o;
  o.args = {"1", "2", "3"};
  auto r = kvtest::RunFilter(o);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("ERROR: Need arguments: job-id user title copies options [file]\n", r.err);
}
