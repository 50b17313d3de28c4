#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "format/file_header.h"
#include "linecode/run_length.h"
#include "tests/linecode/coded_stream.h"

namespace mirl::test {
namespace {

bool runModelsFresh(ModelBank& bank, int32_t colour) {
  for (int32_t tier = 1; tier <= 3; ++tier) {
    if (runModel(bank, colour, tier).nodes[0].weight != 2) return false;
  }
  return true;
}

// A run is b below 32; b + 32 (d - 1) for d below 16; b + 32 (16 e + d - 17) otherwise, with
// an end-of-stream symbol entering as the value 64. Both colours read alike, each from its
// own three models only, and tier 3 takes the width it is given.
TEST(RunLength, TiersCombineIntoTheRun) {
  struct Case {
    int32_t b, d, e;  // -1: tier not coded
    int32_t tier3Width;
    int32_t run;
  };
  const Case cases[] = {
      {0, -1, -1, 3, 0},    {31, -1, -1, 3, 31},  {32, 0, -1, 3, 0},      {32, 1, -1, 3, 32},
      {40, 3, -1, 3, 104},  {63, 15, -1, 3, 511}, {32, 16, 0, 3, 0},      {40, 20, 2, 3, 1160},
      {40, 20, 2, 6, 1160}, {63, 31, 7, 3, 4095}, {63, 31, 63, 6, 32767}, {40, 3, -1, 6, 104},
      {64, 1, -1, 3, 64},   {32, 64, 0, 3, 1536}, {32, 16, 64, 3, 32768}, {64, 64, 64, 6, 34336},
  };
  for (const Case& c : cases) {
    for (int32_t colour : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "b " << c.b << " d " << c.d << " e " << c.e << " width "
                                      << c.tier3Width << " colour " << colour);
      ModeWriter w;
      w.tiers(colour, c.b, c.d, c.e, c.tier3Width);
      TestKernel kernel;
      CodedStream s(kernel, w.bytes());
      EXPECT_EQ(decodeRunLength(s.state, c.tier3Width, colour), c.run);
      EXPECT_EQ(s.bitsRead(), w.bitCount());
      EXPECT_TRUE(runModelsFresh(s.state.models, 1 - colour));
    }
  }
}

// The runs of fresh models bit for bit: tier-1 and tier-2 literals are 6 and 5 bits whatever
// the tier-3 width; the tier-3 literal is 3 or 6 bits.
TEST(RunLength, HandBuiltRunsDecodeBitForBit) {
  struct Case {
    const char* bits;
    int32_t tier3Width;
    int32_t run;
  };
  const Case cases[] = {
      {"1 000101", 3, 5},
      {"1 101000 1 00011", 3, 104},
      {"1 101000 1 00011", 6, 104},
      {"1 101000 1 10100 1 010", 3, 1160},
      {"1 101000 1 10100 1 000010", 6, 1160},
      {"0 1 00001", 3, 64},  // tier-1 end-of-stream goes on to tier 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    TestKernel kernel;
    CodedStream s(kernel, c.bits);
    EXPECT_EQ(decodeRunLength(s.state, c.tier3Width, 1), c.run);
    EXPECT_EQ(s.bitsRead(), static_cast<int64_t>(withoutSpaces(c.bits).size()));
  }
}

// The two runs of an H: every tier of the first run, then the second; the colour of a run,
// not its place in the H, picks its models. After the first H below the colour-1 tier-1
// model codes 5 as 01 and the colour-0 one codes 9 as 01, so the second H (colour at a0 0)
// reads 9 and then 5 from the same bits.
TEST(RunLength, HorizontalRunsTakeTheModelsOfTheirColour) {
  struct Case {
    const char* name;
    const char* bits;
    std::vector<std::pair<int32_t, std::pair<int32_t, int32_t>>> runs;  // colour, (r1, r2)
  };
  const Case cases[] = {
      {"line start: 5 then the rest of the line, later 5 costs 01",
       "1 000101 1 000000  01 01",
       {{1, {5, 0}}, {1, {5, 0}}}},
      {"colour 0 reads colour-0 models first",
       "1 000101 1 001001  01 01",
       {{1, {5, 9}}, {0, {9, 5}}}},
      {"all tiers of the first run come first", "1 101000 1 00011 1 000101", {{1, {104, 5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    CodedStream s(kernel, c.bits);
    for (const auto& [colour, expected] : c.runs) {
      const HorizontalRuns r = decodeHorizontalRuns(s.state, 3, colour);
      EXPECT_EQ(r.first, expected.first);
      EXPECT_EQ(r.second, expected.second);
    }
    EXPECT_EQ(s.bitsRead(), static_cast<int64_t>(withoutSpaces(c.bits).size()));
  }
}

// The tier-3 width comes from bits 6 and 7 of the flags byte: 3 bits when both are 0,
// otherwise 6; no other flag bit changes it.
TEST(RunLength, Tier3WidthFollowsTheFlagsByte) {
  const std::pair<uint8_t, int32_t> cases[] = {{0x00, 3}, {0x3F, 3}, {0x40, 6},
                                               {0x80, 6}, {0xC0, 6}, {0xFF, 6}};
  for (const auto& [flags, width] : cases) {
    EXPECT_EQ(tier3WidthFromFlags(flags), width) << static_cast<int>(flags);
  }
}

}  // namespace
}  // namespace mirl::test
