// The word-at-a-time line scans against the plain byte-at-a-time and pixel-by-pixel versions
// they replaced: over random lines of many widths and shapes, measureRun, findB1 and paintRun
// give exactly what the plain versions give, and read or write no byte outside what they may
// (each line is a buffer of its exact size, so a stray access is caught by AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "linecode/line_runs.h"
#include "linecode/pixel_tables.h"

namespace mirl {
namespace {

// ---- The plain versions. ----

int32_t plainMeasureRun(const uint8_t* line, uint32_t x, int32_t limit) {
  if (limit <= 0) return 0;
  const int32_t value = pixelAt(line, x);
  int32_t count = 0;
  while (count < limit && pixelAt(line, x + static_cast<uint32_t>(count)) == value) ++count;
  return count;
}

// b1 as T.6 states it, by changing elements: the first pixel p with a0 < p < W whose value
// differs from pixel p - 1 and from the colour at a0; W if there is none.
uint32_t plainFindB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
  for (uint32_t p = a0 + 1; p < width; ++p) {
    const int32_t v = pixelAt(reference, p);
    if (v != pixelAt(reference, p - 1) && v != colour) return p;
  }
  return width;
}

// The two-run form the decoder had: the end of the run at a0, then, if that run's end has
// the colour, the end of the next run. Reads pixel W (the buffer holds it).
uint32_t twoRunFindB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
  uint32_t b =
      a0 + static_cast<uint32_t>(plainMeasureRun(reference, a0, static_cast<int32_t>(width - a0)));
  if (pixelAt(reference, b) != colour) return b;
  return b + static_cast<uint32_t>(plainMeasureRun(reference, b, static_cast<int32_t>(width - b)));
}

void plainPaintRun(uint8_t* line, uint32_t start, uint32_t end, uint32_t length) {
  const uint32_t n = end - start;
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t x = static_cast<uint64_t>(start) + k;
    if (x >= 8ull * length) break;
    line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
  }
}

// ---- Lines. ----

enum class Shape { Noise, ShortRuns, LongRuns, AllOnes, AllZeros };

// A line of `bytes` bytes whose pixels follow the shape (the bits past the width too).
std::vector<uint8_t> makeLine(Shape shape, uint32_t bytes, std::mt19937& random) {
  std::vector<uint8_t> line(bytes, 0);
  int value = static_cast<int>(random() & 1);
  uint32_t left = 0;
  for (uint32_t x = 0; x < 8 * bytes; ++x) {
    int pixel = 0;
    switch (shape) {
      case Shape::Noise:
        pixel = static_cast<int>(random() & 1);
        break;
      case Shape::AllOnes:
        pixel = 1;
        break;
      case Shape::AllZeros:
        pixel = 0;
        break;
      case Shape::ShortRuns:
      case Shape::LongRuns:
        if (left == 0) {
          value ^= 1;
          left = 1 + random() % (shape == Shape::ShortRuns ? 4 : 150);
        }
        --left;
        pixel = value;
        break;
    }
    if (pixel != 0) line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
  }
  return line;
}

struct ScanCase {
  Shape shape;
  uint32_t width;
};

const ScanCase kScanCases[] = {
    {Shape::Noise, 1},      {Shape::Noise, 7},       {Shape::Noise, 8},
    {Shape::Noise, 9},      {Shape::Noise, 63},      {Shape::Noise, 64},
    {Shape::Noise, 65},     {Shape::ShortRuns, 71},  {Shape::ShortRuns, 128},
    {Shape::LongRuns, 200}, {Shape::LongRuns, 1728}, {Shape::LongRuns, 2550},
    {Shape::AllOnes, 57},   {Shape::AllOnes, 640},   {Shape::AllZeros, 56},
    {Shape::AllZeros, 777},
};

// measureRun reads only bytes holding pixels x to x + limit - 1: each call gets a copy of
// exactly those bytes.
TEST(LineScanReference, MeasureRunEqualsThePlainCount) {
  std::mt19937 random(11);
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(testing::Message()
                 << "shape " << static_cast<int>(c.shape) << " width " << c.width);
    for (int trial = 0; trial < 4; ++trial) {
      const std::vector<uint8_t> line = makeLine(c.shape, (c.width + 7) / 8 + 1, random);
      for (uint32_t x = 0; x < c.width; ++x) {
        const int32_t rest = static_cast<int32_t>(c.width - x);
        for (int32_t limit : {0, 1, rest, 1 + static_cast<int32_t>(random() % rest)}) {
          const std::vector<uint8_t> exact(line.begin(),
                                           line.begin() + (x + std::max(limit, 1) - 1) / 8 + 1);
          ASSERT_EQ(measureRun(exact.data(), x, limit), plainMeasureRun(line.data(), x, limit))
              << "x " << x << " limit " << limit;
        }
      }
    }
  }
}

// findB1 reads only bytes holding pixels 0 to W - 1, and agrees with the definition by
// changing elements and with the two-run form.
TEST(LineScanReference, FindB1EqualsThePlainSearch) {
  std::mt19937 random(12);
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(testing::Message()
                 << "shape " << static_cast<int>(c.shape) << " width " << c.width);
    for (int trial = 0; trial < 4; ++trial) {
      const std::vector<uint8_t> line = makeLine(c.shape, (c.width + 7) / 8 + 1, random);
      const std::vector<uint8_t> exact(line.begin(), line.begin() + (c.width + 7) / 8);
      for (uint32_t a0 = 0; a0 <= c.width; ++a0) {
        for (int32_t colour : {0, 1}) {
          const uint32_t expected = plainFindB1(line.data(), a0, colour, c.width);
          ASSERT_EQ(findB1(exact.data(), a0, colour, c.width), expected)
              << "a0 " << a0 << " colour " << colour;
          if (a0 < c.width) {
            ASSERT_EQ(twoRunFindB1(line.data(), a0, colour, c.width), expected);
          }
        }
      }
    }
  }
}

// paintRun sets what the pixel-by-pixel paint sets, including runs that wrap (end below
// start) or reach past the buffer, and writes nothing outside it.
TEST(LineScanReference, PaintRunEqualsThePlainPaint) {
  std::mt19937 random(13);
  for (uint32_t length : {1u, 2u, 3u, 8u, 9u, 17u, 40u, 217u}) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const uint32_t pixels = 8 * length;
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<uint8_t> fast = makeLine(Shape::ShortRuns, length, random);
      std::vector<uint8_t> plain = fast;
      const uint32_t start = random() % (pixels + 9);
      uint32_t end = 0;
      switch (trial % 5) {
        case 0:
          end = start + random() % 20;
          break;  // short runs
        case 4:
          end = start + 50 + random() % 16;
          break;  // around the longest run painted as one word (56 pixels)
        case 1:
          end = start + random() % (pixels + 20);
          break;  // to anywhere, past the end too
        case 2:
          end = start - 1 - random() % 5;
          break;  // wraps: to the end
        default:
          end = static_cast<uint32_t>(random());
          break;  // any
      }
      paintRun(fast.data(), start, end, length);
      plainPaintRun(plain.data(), start, end, length);
      ASSERT_EQ(fast, plain) << "start " << start << " end " << end;
    }
  }
}

}  // namespace
}  // namespace mirl
