// Whole images through the loaded module, pixel for pixel: small images whose streams are
// written here bit by bit (fresh models code escape as 1 and end-of-stream as 0; a value
// learned once codes as 01 beside escape 00 and end-of-stream 1), and encoder-made images
// decoded on several threads at once, which must give what one load at a time gives.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.h"
#include "tests/filter/load_fixture.h"

namespace mirl::test {
namespace {

struct ImageCase {
  const char* name;
  uint8_t flags;
  uint16_t variant;
  int32_t width;
  std::string bits;
  std::vector<std::string> rows;
};

void expectImage(const ImageCase& c) {
  SCOPED_TRACE(c.name);
  HeaderFields header;
  header.flags = c.flags;
  header.variant = c.variant;
  const auto height = static_cast<int32_t>(c.rows.size());
  LoadRecord r = runLoad(header, c.bits, LoadParams{c.width, height, -1, height, 2});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(rowTexts(r, c.width), c.rows);
}

// Row 0: (H, H) with runs 4, 4 and 6, 0 paints 1111000011111100. Row 1 is coded against it
// with VR1, VL1, H of 2 and 3, V0, V0, giving 1111100110001100.
const std::string kTwoLineBits =
    // (H, H): pair-model escape; nibble escape, 9; then 9 again, now 01.
    "1  1 1001  01 "
    // H: colour-1 run 4, colour-0 run 4; H: colour-1 run 6, colour-0 run 0 (rest of line).
    "1 000100  1 000100  00 000110  00 000000 "
    // Row 1, context 9: (VR1, VL1) = 3, 5 through the nibble model.
    "1  00 0011  01 0101 "
    // Context 5: (H, V0) = 9, 4; H runs 2 (colour 1) and 3 (colour 0).
    "1  1  001 0100  00 000010  00 000011 "
    // The pending V0, then from context 4 (V0, V0) = 4, 4, its second V0 left over.
    "00  0001  11 ";

// Interpolation: R = 1111000000001111 is coded below the all-1 line in a flagged pair (its
// synthesised row is all 1); K = 1111110000000011 is coded against R in a second flagged
// pair, whose synthesised row is 1111100000000111.
const std::string kInterpolatedBits =
    // Flag 1. (H, V0) = 9, 4; H runs 4 (colour 1) and 8 (colour 0); the pending V0 ends it.
    "1  1  1 1001  00 0100  1 000100  1 001000 "
    // Flag 1. Context 4: (VR2, VR2) = 2, 2 through the nibble model; both VR2 steps.
    "1  00  00 0010  001 "
    // Context 2: (V0, V0) = 4, 4, both halves known to the nibble model: V0 ends K.
    "1  000  10 ";

TEST(LoadImages, StreamsWrittenBitByBit) {
  const std::vector<std::string> twoLines = {"1111000011111100", "1111100110001100"};
  const std::string tier3Row = std::string(1160, '1') + std::string(40, '0');
  // (H, V0); a colour-1 run of 1160 in three tiers: 40, then 20, then 2 with a 3-bit or a
  // 6-bit tier-3 literal as the flags byte says; a colour-0 run 0 for the rest.
  const std::string tier3Narrow = "1 1 1001 00 0100  1 101000  1 10100  1 010  1 000000";
  const std::string tier3Wide = "1 1 1001 00 0100  1 101000  1 10100  1 000010  1 000000";
  const ImageCase cases[] = {
      {"two coded lines, variant 0", 0x00, 0, 16, kTwoLineBits, twoLines},
      {"two coded lines, variant 1", 0x00, 1, 16, kTwoLineBits, twoLines},
      {"two coded lines, variant 2 with flag 0", 0x00, 2, 16, "0" + kTwoLineBits, twoLines},
      {"two flagged pairs",
       0x00,
       2,
       16,
       kInterpolatedBits,
       {"1111111111111111", "1111000000001111", "1111100000000111", "1111110000000011"}},
      {"3-bit tier 3", 0x00, 0, 1200, tier3Narrow, {tier3Row}},
      {"6-bit tier 3 from bit 6", 0x40, 0, 1200, tier3Wide, {tier3Row}},
      {"6-bit tier 3 from bit 7", 0x80, 0, 1200, tier3Wide, {tier3Row}},
      {"6-bit tier 3 from both", 0xC0, 0, 1200, tier3Wide, {tier3Row}},
      // (VL2, V0) on the first row, where b1 is the line end: variant 0 places VL2 two
      // pixels short of it and the V0 ends the line; later variants end the line on VL2.
      {"VL2 at the line end, variant 0", 0x00, 0, 16, "1 1 0110 00 0100", {"1111111111111100"}},
      {"VL2 at the line end, variant 1", 0x00, 1, 16, "1 1 0110 00 0100", {"1111111111111111"}},
      {"VL2 at the line end, variant 2", 0x00, 2, 16, "1 1 0110 00 0100", {"1111111111111111"}},
  };
  for (const ImageCase& c : cases) expectImage(c);
}

BilevelImage textLike(uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  BilevelImage image = makeImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const bool ink = (y % 20 < 14) && (x % 11 < 3 || (y % 20 == 6 && x % 11 < 8));
      setPixelValue(image, x, y, ink == (rng() % 50 != 0) ? 0 : 1);
    }
  }
  return image;
}

// Loads share nothing inside the module: eight loads of four different images, started
// together on eight threads and run three times, deliver what one load at a time delivers.
TEST(LoadImages, LoadsOnSeveralThreadsAtOnceMatchOneAtATime) {
  struct Source {
    uint32_t width, height;
    uint16_t variant;
    uint32_t maxSkippedRowErrors;
  };
  const Source sources[] = {{203, 157, 0, 0}, {320, 120, 1, 0}, {257, 181, 2, 0}, {96, 301, 2, 3}};
  TestKernel kernel;
  std::vector<std::string> names;
  std::vector<LoadParams> params;
  std::vector<LoadRecord> alone;
  for (size_t i = 0; i < std::size(sources); ++i) {
    const Source& s = sources[i];
    EncodeOptions options;
    options.codingVariant = s.variant;
    options.maxSkippedRowErrors = s.maxSkippedRowErrors;
    EncodeResult encoded =
        encodeImage(textLike(s.width, s.height, static_cast<uint32_t>(i)), options);
    ASSERT_TRUE(encoded.ok) << encoded.error;
    names.push_back("image" + std::to_string(i) + ".mirl");
    kernel.addFile(names.back(), encoded.file);
    params.push_back(LoadParams{int32_t(s.width), int32_t(s.height), -1, -1, 2});
    alone.push_back(loadFile(nullptr, names.back(), params.back()));
    ASSERT_EQ(alone.back().result, 1);
    ASSERT_EQ(alone.back().rows.size(), s.height);
  }
  constexpr int kThreads = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<LoadRecord> together(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const size_t i = t % std::size(sources);
        start.arrive_and_wait();
        together[t] = loadFile(nullptr, names[i], params[i]);
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", thread " << t);
      const LoadRecord& expected = alone[t % std::size(sources)];
      const LoadRecord& got = together[t];
      EXPECT_EQ(got.result, expected.result);
      ASSERT_EQ(got.rows.size(), expected.rows.size());
      for (size_t y = 0; y < got.rows.size(); ++y) {
        ASSERT_EQ(got.rows[y].bytes, expected.rows[y].bytes) << "row " << y;
        ASSERT_EQ(got.rows[y].flags, expected.rows[y].flags) << "row " << y;
      }
    }
  }
  EXPECT_EQ(kernel.outstandingBlocks(), 0);
  EXPECT_EQ(kernel.outstandingFiles(), 0);
  EXPECT_EQ(kernel.badFrees(), 0);
}

}  // namespace
}  // namespace mirl::test
