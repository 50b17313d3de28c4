/*
 * Loads a one-row image from a hand-written bit stream, checking result, row and released
 * resources.
 */
#include <gtest/gtest.h>

#include "tests/support/load_harness.h"
#include "tests/support/stream_bits.h"

namespace mirl::test {
namespace {

TEST(LoadSmoke, FirstPairV0V0PaintsTheWholeFirstRow) {
  TestKernel kernel;
  // The first V0 fills the only row, so the pair's second V0 is never needed.
  LoadOutcome out =
      loadBytes(kernel, fileBytes(HeaderFields{}, streamBytes("1 1 0100 01")), LoadParams{16, 1});
  EXPECT_EQ(out.result, 1);
  // Fatal on mismatch, because rows[0] is read next.
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(rowText(out.rows[0], 16), "1111111111111111");
  EXPECT_EQ(out.rows[0].flags, 15);
  EXPECT_EQ(kernel.outstandingBlocks(), 0);
  EXPECT_EQ(kernel.outstandingFiles(), 0);
}

}  // namespace
}  // namespace mirl::test
