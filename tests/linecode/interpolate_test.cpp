#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "linecode/interpolate.h"
#include "tests/linecode/coded_stream.h"

namespace mirl::test {
namespace {

constexpr uint8_t kGuard = 0x5A;

using Interpolate = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t, uint32_t);

struct Synthesised {
  std::string pixels;  // the first W pixels
  bool restIsOne;      // pixels from W to the end of the filled bytes
  bool lastByteKept;   // the byte after the filled bytes
};

Synthesised synthesise(Interpolate f, const std::vector<uint8_t>& R, const std::vector<uint8_t>& K,
                       uint32_t width, uint32_t bytesPerLine) {
  std::vector<uint8_t> C(bytesPerLine + 1, 0x00);
  C[bytesPerLine] = kGuard;
  f(R.data(), K.data(), C.data(), width, bytesPerLine);
  Synthesised out{lineText(C.data(), width), true, C[bytesPerLine] == kGuard};
  for (uint32_t x = width; x < 8 * bytesPerLine; ++x) out.restIsOne &= pixelAt(C.data(), x) != 0;
  return out;
}

// The synthesised row for given rows above (R) and below (K), by both the byte-wise
// interpolation and the pixel-by-pixel rule. The border positions take only the both-0
// test; rules at the first and last interior positions may clear a border neighbour.
TEST(Interpolate, SynthesisesTheRowBetweenTwoRows) {
  struct Case {
    const char* name;
    const char* R;
    const char* C;
    const char* K;
  };
  const Case cases[] = {
      {"one edge each way", "111000000111", "111110000111", "111111000000"},
      {"run of C halfway between", "1111000000001111", "1111100000000111", "1111110000000011"},
      {"a run in one row alone leaves no trace", "1111111111111111", "1111111111111111",
       "1111100011111111"},
      {"only where both are 0", "1111110111111111", "1111110111111111", "1111100011111111"},
      {"0 under 1 with a diagonal 0", "111101111111", "111100111111", "111100011111"},
      {"equal rows", "1100101110001101", "1100101110001101", "1100101110001101"},
      {"width 7: the rule at 3 clears 2 and 4", "1100011", "1101011", "0111110"},
      {"width 6: border test only", "000000", "110111", "110111"},
      {"width 2", "01", "01", "00"},
      {"width 1", "0", "0", "0"},
      {"width 0", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string r = withoutSpaces(c.R);
    const uint32_t width = static_cast<uint32_t>(r.size());
    for (uint32_t extraBytes : {0u, 1u}) {
      const uint32_t bytesPerLine = (width + 7) / 8 + extraBytes + (width == 0 ? 1 : 0);
      const std::vector<uint8_t> R = lineFromText(c.R, bytesPerLine + 1, 1);
      const std::vector<uint8_t> K = lineFromText(c.K, bytesPerLine + 1, 0);
      for (Interpolate f : {&interpolateLine, &interpolateLineByPixel}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (f == &interpolateLine ? ", byte-wise" : ", by pixel")
                     << ", bytes per line " << bytesPerLine);
        const Synthesised s = synthesise(f, R, K, width, bytesPerLine);
        EXPECT_EQ(s.pixels, withoutSpaces(c.C));
        EXPECT_TRUE(s.restIsOne);
        EXPECT_TRUE(s.lastByteKept);
      }
    }
  }
}

// A single slanting edge: R has 0 pixels from 8 on, K from 8 + g on (W = 24). The run of C
// starts min(g / 2, 2) before the later one, and every pixel from there on is 0.
TEST(Interpolate, SingleEdgeAtIncreasingSlant) {
  const int32_t firstZeroOfC[8] = {8, 9, 9, 10, 10, 11, 12, 13};
  for (int32_t g = 0; g < 8; ++g) {
    SCOPED_TRACE(g);
    const std::string R = std::string(8, '1').append(16, '0');
    const std::string K = std::string(8 + g, '1').append(16 - g, '0');
    const std::string expected =
        std::string(firstZeroOfC[g], '1').append(24 - firstZeroOfC[g], '0');
    for (Interpolate f : {&interpolateLine, &interpolateLineByPixel}) {
      const Synthesised s = synthesise(f, lineFromText(R, 4, 1), lineFromText(K, 4, 1), 24, 3);
      EXPECT_EQ(s.pixels, expected);
    }
  }
}

std::vector<uint8_t> randomLine(std::mt19937& rng, uint32_t width, size_t bytes) {
  std::vector<uint8_t> line(bytes);
  for (uint8_t& b : line) b = static_cast<uint8_t>(rng());
  if (rng() % 2 == 0) {
    // Runs of a few pixels, the shapes the edge rule looks for.
    int32_t bit = static_cast<int32_t>(rng() & 1);
    for (uint32_t x = 0; x < width;) {
      for (uint32_t n = 1 + rng() % 7; n > 0 && x < width; --n, ++x) {
        if (bit != 0) {
          line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
        } else {
          clearPixel(line.data(), x);
        }
      }
      bit ^= 1;
    }
  }
  return line;
}

// The row below as a copy of the row above with a few pixels changed, so that long runs of
// both rows meet with small offsets.
std::vector<uint8_t> nearbyLine(std::mt19937& rng, const std::vector<uint8_t>& R, uint32_t width) {
  std::vector<uint8_t> K = R;
  for (uint32_t x = 0; x < width; ++x) {
    if (rng() % 5 == 0) K[x >> 3] = static_cast<uint8_t>(K[x >> 3] ^ (0x80 >> (x & 7)));
  }
  return K;
}

std::vector<uint8_t> mirrored(const std::vector<uint8_t>& line, uint32_t width) {
  std::vector<uint8_t> out(line.size(), 0xFF);
  for (uint32_t x = 0; x < width; ++x) {
    if (pixelAt(line.data(), x) == 0) clearPixel(out.data(), width - 1 - x);
  }
  return out;
}

std::vector<uint32_t> testedWidths() {
  std::vector<uint32_t> widths;
  for (uint32_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (uint32_t w : {127u, 128u, 129u, 1000u, 4093u, 8191u}) widths.push_back(w);
  return widths;
}

// The byte-wise interpolation equals the pixel-by-pixel rule on every byte of the buffer,
// whatever the rows, the width, the spare bytes per line and the buffer's earlier content.
TEST(Interpolate, ByteWiseEqualsPixelByPixel) {
  std::mt19937 rng(21);
  for (uint32_t width : testedWidths()) {
    const int rounds = width <= 70 ? 300 : 40;
    for (int round = 0; round < rounds; ++round) {
      const uint32_t bytesPerLine = (width + 7) / 8 + rng() % 3;
      const std::vector<uint8_t> R = randomLine(rng, width, bytesPerLine + 1);
      const std::vector<uint8_t> K =
          rng() % 2 == 0 ? nearbyLine(rng, R, width) : randomLine(rng, width, bytesPerLine + 1);
      std::vector<uint8_t> fast(bytesPerLine + 1);
      for (uint8_t& b : fast) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> slow = fast;
      interpolateLine(R.data(), K.data(), fast.data(), width, bytesPerLine);
      interpolateLineByPixel(R.data(), K.data(), slow.data(), width, bytesPerLine);
      ASSERT_EQ(fast, slow) << "width " << width << " bytes per line " << bytesPerLine << "\nR "
                            << lineText(R.data(), width) << "\nK " << lineText(K.data(), width);
    }
  }
}

// What follows from the rule for any two rows: where they agree C has their value; the two
// rows exchanged give the same C; both mirrored give C mirrored; under an all-1 row C is all 1.
TEST(Interpolate, PropertiesOverRandomRows) {
  std::mt19937 rng(22);
  for (uint32_t width : testedWidths()) {
    const int rounds = width <= 70 ? 100 : 10;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "width " << width << " round " << round);
      const uint32_t bytesPerLine = (width + 7) / 8;
      const std::vector<uint8_t> R = randomLine(rng, width, bytesPerLine + 1);
      const std::vector<uint8_t> K = nearbyLine(rng, R, width);
      const std::string C = synthesise(&interpolateLine, R, K, width, bytesPerLine).pixels;
      const std::string r = lineText(R.data(), width);
      const std::string k = lineText(K.data(), width);
      for (uint32_t x = 0; x < width; ++x) {
        if (r[x] == k[x]) {
          ASSERT_EQ(C[x], r[x]) << "pixel " << x;
        }
      }
      EXPECT_EQ(synthesise(&interpolateLine, K, R, width, bytesPerLine).pixels, C);
      const std::string mirroredC =
          synthesise(&interpolateLine, mirrored(R, width), mirrored(K, width), width, bytesPerLine)
              .pixels;
      EXPECT_EQ(mirroredC, std::string(C.rbegin(), C.rend()));
      const std::vector<uint8_t> ones(bytesPerLine + 1, 0xFF);
      EXPECT_EQ(synthesise(&interpolateLine, ones, K, width, bytesPerLine).pixels,
                std::string(width, '1'));
    }
  }
}

}  // namespace
}  // namespace mirl::test
