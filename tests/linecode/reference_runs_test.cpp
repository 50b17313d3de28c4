// b1 found through the runs already measured on a line is the b1 that measuring from a0
// gives, for every walk a line can take: a0 moving right by steps short and long, or not
// at all while the colour flips, under reference lines of short runs, long runs and none.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "linecode/line_runs.h"

namespace mirl::test {
namespace {

// A reference line of width pixels (and the pixel past it) made of runs of 1 to maxRun
// pixels, in a buffer of (width + 8) / 8 bytes as the decoder's line buffers are.
std::vector<uint8_t> referenceLine(std::mt19937& rng, uint32_t width, uint32_t maxRun) {
  std::vector<uint8_t> line((width + 8) / 8, 0);
  int bit = static_cast<int>(rng() & 1);
  for (uint32_t x = 0; x < 8 * line.size();) {
    const uint32_t length = 1 + rng() % maxRun;
    for (uint32_t i = 0; i < length && x < 8 * line.size(); ++i, ++x) {
      if (bit != 0) line[x / 8] = static_cast<uint8_t>(line[x / 8] | (0x80 >> (x % 8)));
    }
    bit ^= 1;
  }
  return line;
}

TEST(ReferenceRuns, FindB1ThroughMeasuredRunsEqualsMeasuringAgain) {
  struct Case {
    const char* name;
    uint32_t width, maxRun, maxStep;
  } cases[] = {{"short runs, short steps", 61, 5, 3},
               {"long runs, steps of one pixel", 400, 150, 1},
               {"long runs, long steps", 2000, 300, 120},
               {"one run over the whole line", 333, 100000, 4},
               {"runs across bytes, steps across runs", 97, 12, 30}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 40; ++round) {
      const std::vector<uint8_t> reference = referenceLine(rng, c.width, c.maxRun);
      ReferenceRuns runs;
      uint32_t a0 = 0;
      int32_t colour = 1;
      while (a0 < c.width) {
        ASSERT_EQ(findB1(reference.data(), a0, colour, c.width, runs),
                  findB1(reference.data(), a0, colour, c.width))
            << "a0 " << a0 << " colour " << colour;
        // A step: move right (or stay, as a clamped vertical mode does) and maybe flip.
        if (rng() % 3 != 0) a0 += static_cast<uint32_t>(rng() % (c.maxStep + 1));
        if (rng() % 2 == 0) colour ^= 1;
        if (a0 > c.width) a0 = c.width;
      }
    }
  }
}

}  // namespace
}  // namespace mirl::test
