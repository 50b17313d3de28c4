// Every image the encoder writes comes back pixel for pixel through the loaded module, for
// every coding variant, both tier-3 widths, both polarities and both levels (the default and
// the best), with every row delivered, result 1, and nothing left held in the host kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "encoder/encoder.h"
#include "tests/support/load_harness.h"

namespace mirl::test {
namespace {

struct Pattern {
  const char* name;
  int (*pixel)(uint32_t x, uint32_t y, std::mt19937& rng, double density);
};

int noise(uint32_t, uint32_t, std::mt19937& rng, double density) {
  return std::bernoulli_distribution(density)(rng) ? 0 : 1;
}
int allOne(uint32_t, uint32_t, std::mt19937&, double) {
  return 1;
}
int allZero(uint32_t, uint32_t, std::mt19937&, double) {
  return 0;
}
int stripes(uint32_t x, uint32_t, std::mt19937&, double) {
  return (x / 3) % 2;
}
int rowStripes(uint32_t, uint32_t y, std::mt19937&, double) {
  return (y / 2) % 2;
}
int checker(uint32_t x, uint32_t y, std::mt19937&, double) {
  return (x + y) % 2;
}
int blocks(uint32_t x, uint32_t y, std::mt19937&, double) {
  // Text-like: glyph boxes of strokes on lines of text.
  uint32_t line = y % 24, col = x % 14;
  if (line >= 16) return 1;
  bool stem = col == 2 || col == 3 || (col >= 2 && col <= 9 && (line == 1 || line == 8));
  bool bowl = (x / 14 + y / 24) % 3 == 0 && col >= 8 && col <= 10 && line >= 4 && line <= 12;
  return stem || bowl ? 0 : 1;
}

const Pattern kPatterns[] = {
    {"noise", noise},       {"all one", allOne},         {"all zero", allZero},
    {"stripes", stripes},   {"row stripes", rowStripes}, {"checker", checker},
    {"text blocks", blocks}};

BilevelImage makePattern(const Pattern& p, uint32_t width, uint32_t height, double density,
                         std::mt19937& rng) {
  BilevelImage image = makeImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) setPixelValue(image, x, y, p.pixel(x, y, rng, density));
  }
  return image;
}

// Decodes through the module and compares; returns a description of the first mismatch.
std::string roundTrip(const BilevelImage& image, const EncodeOptions& options) {
  EncodeResult encoded = encodeImage(image, options);
  if (!encoded.ok) return "encode failed: " + encoded.error;
  TestKernel kernel;
  LoadParams params;
  params.width = static_cast<int32_t>(image.width);
  params.height = static_cast<int32_t>(image.height);
  LoadOutcome out = loadBytes(kernel, encoded.file, params);
  if (out.result != 1) return "result " + std::to_string(out.result);
  if (out.rows.size() != image.height) return "rows " + std::to_string(out.rows.size());
  if (kernel.outstandingBlocks() != 0 || kernel.outstandingFiles() != 0) return "resources held";
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      if (pixel(out.rows[y], static_cast<int>(x)) != pixelValue(image, x, y)) {
        return "pixel " + std::to_string(x) + ", " + std::to_string(y);
      }
    }
  }
  return {};
}

TEST(RoundTrip, EveryPixelComesBackForEveryOption) {
  std::mt19937 rng(12345);
  std::vector<uint32_t> widths = {1, 2, 7, 8, 9, 31, 32, 33};
  for (int i = 0; i < 3; ++i) widths.push_back(1 + rng() % 300);
  std::vector<uint32_t> heights = {0, 1, 2, 3, 5, 6};
  heights.push_back(2 * (1 + rng() % 20));
  heights.push_back(2 * (1 + rng() % 20) + 1);
  const double densities[] = {0.0, 0.02, 0.3, 0.5};
  const uint16_t variants[] = {0, 1, 2, 7};
  int cases = 0;
  for (const Pattern& p : kPatterns) {
    for (uint32_t w : widths) {
      for (uint32_t h : heights) {
        double density = densities[rng() % 4];
        BilevelImage image = makePattern(p, w, h, density, rng);
        for (uint16_t variant : variants) {
          EncodeOptions options;
          options.codingVariant = variant;
          options.tier3 = rng() % 2 ? Tier3Width::Wide : Tier3Width::Automatic;
          options.zeroIsWhite = rng() % 2;
          for (bool best : {false, true}) {
            options.best = best;
            std::string failure = roundTrip(image, options);
            ASSERT_EQ(failure, "") << p.name << " " << w << " x " << h << " density " << density
                                   << " variant " << variant << (best ? " best" : "");
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 2000);
}

// Rows given as runs: {value, length}, ... filling the width; the rest takes the last value.
BilevelImage imageOfRows(uint32_t width,
                         const std::vector<std::vector<std::pair<int, uint32_t>>>& rows) {
  BilevelImage image = makeImage(width, static_cast<uint32_t>(rows.size()));
  for (uint32_t y = 0; y < rows.size(); ++y) {
    uint32_t x = 0;
    int value = 1;
    for (auto [v, length] : rows[y]) {
      value = v;
      for (uint32_t i = 0; i < length && x < width; ++i) setPixelValue(image, x++, y, v);
    }
    while (x < width) setPixelValue(image, x++, y, value);
  }
  return image;
}

// Coding variants 0, 1 and 2, at both levels or at the default level only.
std::string roundTripAllVariants(const BilevelImage& image,
                                 Tier3Width tier3 = Tier3Width::Automatic, bool bothLevels = true) {
  for (bool best : {false, true}) {
    if (best && !bothLevels) break;
    for (uint16_t variant : {0, 1, 2}) {
      EncodeOptions options;
      options.codingVariant = variant;
      options.tier3 = tier3;
      options.best = best;
      std::string failure = roundTrip(image, options);
      if (!failure.empty()) {
        return std::string(best ? "best, " : "") + "variant " + std::to_string(variant) + ": " +
               failure;
      }
    }
  }
  return {};
}

// Large enough that the run and pair models pass the rescale threshold many times over
// (about 300,000 runs of each colour) and the tier-1 run models learn all 64 literals.
TEST(RoundTrip, ModelsThroughRescalesAndToFullCapacity) {
  std::mt19937 rng(7);
  BilevelImage image = makePattern(kPatterns[0], 1200, 1000, 0.5, rng);
  EXPECT_EQ(roundTripAllVariants(image, Tier3Width::Automatic, false), "");
  EncodeOptions best;
  best.best = true;
  EXPECT_EQ(roundTrip(image, best), "");
  BilevelImage sparse = makePattern(kPatterns[0], 1700, 600, 0.01, rng);
  EXPECT_EQ(roundTripAllVariants(sparse), "");
}

// Every all-1 row below an all-1 row is one V0 step, so k such rows before a row of 0
// pixels code a V0 run of k steps: a plain V0, repeats of 63 and 64 (the count model's
// end-of-stream symbol), runs split into several repeats, and a final run to the end of the
// image coded as a repeat of count 0.
TEST(RoundTrip, V0RepeatsOfEveryKind) {
  for (uint32_t k : {1u, 2u, 63u, 64u, 65u, 129u, 200u}) {
    std::vector<std::vector<std::pair<int, uint32_t>>> rows(k, {{1, 40}});
    rows.push_back({{0, 40}});
    EXPECT_EQ(roundTripAllVariants(imageOfRows(40, rows)), "") << "k " << k;
    rows.push_back({{1, 40}});
    for (uint32_t i = 0; i < k; ++i) rows.push_back({{1, 40}});
    EXPECT_EQ(roundTripAllVariants(imageOfRows(40, rows)), "") << "k " << k << " to the end";
  }
}

TEST(RoundTrip, RunsLongerThanTheNarrowAndTheWideTierReach) {
  const uint32_t width = 65535;
  // A second run of 40000 is split across H modes; a first run of 5000 needs the wide tier.
  BilevelImage image = imageOfRows(width, {{{1, 100}, {0, 40000}, {1, 1}},
                                           {{1, 5000}, {0, 3}, {1, 1}},
                                           {{0, 4096}, {1, 32768}, {0, 1}},
                                           {{1, 1}, {0, 1}, {1, 1}},
                                           {{1, 65535}}});
  EXPECT_EQ(roundTripAllVariants(image), "");
  EncodeResult automatic = encodeImage(image, {});
  ASSERT_TRUE(automatic.ok);
  EXPECT_EQ(automatic.statistics.tier3Width, 6);
  // Narrow escapes still code long second runs, as more pieces.
  BilevelImage second = imageOfRows(width, {{{1, 100}, {0, 40000}, {1, 1}}, {{0, 65535}}});
  EXPECT_EQ(roundTripAllVariants(second, Tier3Width::Narrow), "");
}

TEST(RoundTrip, AFirstRunBeyondTheTiersIsRefusedWithItsPlace) {
  // Row 1 goes to value 0 at column 10 with the row above (V0), then stays 0 for 40000
  // pixels over a row above whose last change is at 11: no pass mode or vertical mode reaches
  // the end of that run, and an H mode begun there cannot change the colour before it ends.
  BilevelImage image =
      imageOfRows(65535, {{{1, 10}, {0, 1}, {1, 1}}, {{1, 10}, {0, 40000}, {1, 10}}});
  for (bool best : {false, true}) {
    EncodeOptions options;
    options.best = best;
    EncodeResult result = encodeImage(image, options);
    ASSERT_FALSE(result.ok);
    EXPECT_NE(result.error.find("row 1"), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("40000"), std::string::npos) << result.error;
    EXPECT_TRUE(result.file.empty());
  }
  EncodeResult narrow = encodeImage(imageOfRows(8000, {{{1, 5000}, {0, 10}}}),
                                    EncodeOptions{false, 0, 2, Tier3Width::Narrow, 0});
  EXPECT_FALSE(narrow.ok);
}

// The best level keeps the T.6-style coding when no search beats it, so it is never larger;
// on pages with structure the search finds a smaller coding.
TEST(BestLevel, NeverLargerAndSmallerWhereThereIsStructure) {
  struct Case {
    const Pattern& pattern;
    uint32_t width, height;
    double density;
    bool smaller;  // the search must gain
  };
  const Case cases[] = {{kPatterns[6], 400, 240, 0, true},  {kPatterns[0], 300, 120, 0.03, true},
                        {kPatterns[0], 64, 64, 0.5, false}, {kPatterns[3], 97, 40, 0, false},
                        {kPatterns[5], 50, 9, 0, false},    {kPatterns[1], 33, 5, 0, false}};
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    const BilevelImage image = makePattern(c.pattern, c.width, c.height, c.density, rng);
    for (uint16_t variant : {0, 1, 2}) {
      EncodeOptions options;
      options.codingVariant = variant;
      const EncodeResult plain = encodeImage(image, options);
      options.best = true;
      const EncodeResult best = encodeImage(image, options);
      ASSERT_TRUE(plain.ok && best.ok) << c.pattern.name;
      EXPECT_LE(best.file.size(), plain.file.size()) << c.pattern.name << " variant " << variant;
      if (c.smaller) {
        EXPECT_LT(best.file.size(), plain.file.size()) << c.pattern.name << " variant " << variant;
      }
      EXPECT_EQ(best.statistics.codedLines, plain.statistics.codedLines);
    }
  }
}

// With variant 2 and above a row left out must be reproduced exactly by interpolation,
// unless the caller allows N wrong pixels; rows that are coded always come back exactly.
TEST(RoundTrip, SkippedRowsAreExactUnlessLossIsAllowed) {
  // Row 0, the first row of the first pair, differs in two pixels from what the all-1 line
  // above and the all-1 row 1 interpolate to.
  BilevelImage image = imageOfRows(64, {{{1, 64}}, {{1, 64}}, {{1, 64}}});
  setPixelValue(image, 5, 0, 0);
  setPixelValue(image, 50, 0, 0);
  EncodeOptions lossless;
  lossless.codingVariant = 2;
  EncodeResult exact = encodeImage(image, lossless);
  ASSERT_TRUE(exact.ok);
  EXPECT_EQ(exact.statistics.interpolatedRows, 0u);
  EXPECT_EQ(roundTrip(image, lossless), "");

  EncodeOptions lossy;
  lossy.maxSkippedRowErrors = 2;
  EXPECT_FALSE(encodeImage(image, lossy).ok) << "variant 1 has no flag bits to skip rows with";
  lossy.codingVariant = 2;
  EncodeResult skipped = encodeImage(image, lossy);
  ASSERT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.statistics.interpolatedRows, 1u);
  TestKernel kernel;
  LoadOutcome out = loadBytes(kernel, skipped.file, LoadParams{64, 3});
  ASSERT_EQ(out.result, 1);
  ASSERT_EQ(out.rows.size(), 3u);
  int wrong = 0;
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      if (pixel(out.rows[y], static_cast<int>(x)) != pixelValue(image, x, y)) {
        EXPECT_EQ(y, 0u) << "only the synthesised row may differ";
        ++wrong;
      }
    }
  }
  EXPECT_LE(wrong, 2);
  lossy.maxSkippedRowErrors = 1;
  EXPECT_EQ(encodeImage(image, lossy).statistics.interpolatedRows, 0u);
}

// Lossy skipping over noisy text-like pages: coded rows always come back exactly, a
// synthesised row is never more than the allowed number of pixels off, and some rows are
// actually left out.
TEST(RoundTrip, LossySkippingStaysWithinItsLimit) {
  std::mt19937 rng(99);
  for (uint32_t limit : {1u, 4u, 40u}) {
    BilevelImage image = makePattern(kPatterns[6], 211, 96, 0, rng);
    for (int i = 0; i < 60; ++i) setPixelValue(image, rng() % 211, rng() % 96, 0);
    EncodeOptions options;
    options.codingVariant = 2;
    options.maxSkippedRowErrors = limit;
    EncodeResult encoded = encodeImage(image, options);
    ASSERT_TRUE(encoded.ok) << encoded.error;
    EXPECT_GT(encoded.statistics.interpolatedRows, 0u) << "limit " << limit;
    TestKernel kernel;
    LoadOutcome out = loadBytes(kernel, encoded.file, LoadParams{211, 96});
    ASSERT_EQ(out.result, 1);
    ASSERT_EQ(out.rows.size(), 96u);
    uint64_t wrongRows = 0;
    for (uint32_t y = 0; y < 96; ++y) {
      uint32_t wrong = 0;
      for (uint32_t x = 0; x < 211; ++x) {
        wrong += pixel(out.rows[y], static_cast<int>(x)) != pixelValue(image, x, y);
      }
      EXPECT_LE(wrong, y % 2 == 0 ? limit : 0u) << "row " << y << " limit " << limit;
      wrongRows += wrong > 0;
    }
    EXPECT_LE(wrongRows, encoded.statistics.interpolatedRows);
  }
}

// Row by row: rows are read in order, a row that cannot be read is reported with its
// index, and an automatic tier-3 width that turns out to need the wide escapes reads the
// image a second time and writes what encodeImage writes.
TEST(Encoder, EncodesRowsFromAReader) {
  BilevelImage image =
      imageOfRows(9000, {{{1, 100}, {0, 3}, {1, 1}}, {{1, 3000}, {0, 5000}, {1, 1000}}});
  std::vector<uint32_t> asked;
  auto reader = [&](uint32_t y, uint8_t* row) {
    asked.push_back(y);
    std::memcpy(row, &image.pixels[y * image.stride], image.stride);
    return true;
  };
  EncodeResult rows = encodeRows(image.width, image.height, reader, {});
  ASSERT_TRUE(rows.ok) << rows.error;
  EXPECT_EQ(rows.statistics.tier3Width, 6);
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(rows.file, encodeImage(image, {}).file);
  EXPECT_EQ(roundTrip(image, {}), "");

  // The best level reads every row before it codes any.
  for (bool best : {false, true}) {
    EncodeOptions options;
    options.best = best;
    EncodeResult failed = encodeRows(
        40, 5, [](uint32_t y, uint8_t* row) { return std::memset(row, 0xFF, 5), y != 3; }, options);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.file.empty());
    EXPECT_NE(failed.error.find("row 3"), std::string::npos) << failed.error;
  }
}

TEST(Encoder, WritesTheHeaderFields) {
  BilevelImage image = makeImage(300, 7);
  EncodeOptions options;
  options.zeroIsWhite = true;
  options.orientationBits = 2;
  options.codingVariant = 0x1234;
  options.tier3 = Tier3Width::Wide;
  EncodeResult result = encodeImage(image, options);
  ASSERT_TRUE(result.ok);
  const std::vector<uint8_t>& f = result.file;
  ASSERT_GE(f.size(), 24u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "MIRL");
  for (int i = 4; i < 16; ++i) EXPECT_EQ(f[i], 0);
  EXPECT_EQ(f[16] | f[17] << 8, 300);
  EXPECT_EQ(f[18] | f[19] << 8, 7);
  EXPECT_EQ(f[20], 1);
  EXPECT_EQ(f[21], 0x01 | 0x20 | 0xC0);
  EXPECT_EQ(f[22] | f[23] << 8, 0x1234);
  EXPECT_FALSE(encodeImage(makeImage(65536, 1), {}).ok);
}

}  // namespace
}  // namespace mirl::test
