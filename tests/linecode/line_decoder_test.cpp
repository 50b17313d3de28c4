#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "linecode/line_decoder.h"
#include "linecode/line_runs.h"
#include "linecode/run_length.h"
#include "tests/linecode/coded_stream.h"

namespace mirl::test {
namespace {

constexpr uint8_t kGuard = 0xA5;

// Lines made of runs of random length, so that runs cross byte edges in every way.
std::vector<uint8_t> randomRunLine(std::mt19937& rng, size_t bytes) {
  std::vector<uint8_t> line(bytes, 0);
  int32_t bit = static_cast<int32_t>(rng() & 1);
  for (uint32_t x = 0; x < 8 * bytes;) {
    const uint32_t length = 1 + rng() % (rng() % 4 == 0 ? 40 : 9);
    for (uint32_t i = 0; i < length && x < 8 * bytes; ++i, ++x) {
      if (bit != 0) line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | (0x80 >> (x & 7)));
    }
    bit ^= 1;
  }
  return line;
}

// measureRun counts the pixels equal to the first, up to the limit, and reads no byte past
// the last pixel it may count (the line ends exactly there; the sanitizer build checks).
TEST(LineRuns, MeasureRunCountsEqualPixelsUpToTheLimit) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const size_t bytes = 1 + rng() % 9;
    const std::vector<uint8_t> source = randomRunLine(rng, bytes);
    const uint32_t pixels = static_cast<uint32_t>(8 * bytes);
    for (uint32_t x = 0; x < pixels; ++x) {
      for (int32_t limit = -2; limit <= static_cast<int32_t>(pixels - x); ++limit) {
        const size_t needed = limit > 0 ? (x + static_cast<uint32_t>(limit) + 7) / 8 : x / 8 + 1;
        const std::vector<uint8_t> line(source.begin(), source.begin() + static_cast<long>(needed));
        int32_t expected = 0;
        while (expected < limit && pixelAt(line.data(), x + static_cast<uint32_t>(expected)) ==
                                       pixelAt(line.data(), x)) {
          ++expected;
        }
        ASSERT_EQ(measureRun(line.data(), x, limit), expected)
            << lineText(source.data(), pixels) << " x " << x << " limit " << limit;
      }
    }
  }
}

// paintRun sets exactly the pixels start to end - 1 that lie in the buffer (end below start
// being a run to the end of the buffer), keeps every other pixel, and writes nothing past
// the buffer.
TEST(LineRuns, PaintRunSetsThePixelsInsideTheBufferOnly) {
  std::mt19937 rng(12);
  for (int round = 0; round < 20000; ++round) {
    const uint32_t length = 1 + rng() % 6;
    const uint32_t pixels = 8 * length;
    std::vector<uint8_t> line = randomRunLine(rng, length + 2);
    line[length] = kGuard;
    line[length + 1] = kGuard;
    if (rng() % 3 == 0) std::fill(line.begin(), line.begin() + length, 0);
    const std::vector<uint8_t> before = line;
    const uint32_t start = rng() % (pixels + 12);
    uint32_t end = start + rng() % (pixels + 12);
    if (rng() % 8 == 0) end = start - 1 - rng() % 5;  // wraps: to the end of the buffer
    paintRun(line.data(), start, end, length);

    const uint32_t n = end - start;
    for (uint32_t x = 0; x < pixels; ++x) {
      const bool painted = x >= start && x - start < n;
      const int32_t expected = painted ? 1 : pixelAt(before.data(), x);
      ASSERT_EQ(pixelAt(line.data(), x), expected)
          << "pixel " << x << " start " << start << " end " << end << " length " << length;
    }
    ASSERT_EQ(line[length], kGuard);
    ASSERT_EQ(line[length + 1], kGuard);
  }
}

// findB1 is the first changing element right of a0 whose value is the opposite of the
// colour, or W; the pixels at and past W do not change it.
TEST(LineRuns, FindB1IsTheNextChangeToTheOppositeColour) {
  std::mt19937 rng(13);
  for (int round = 0; round < 400; ++round) {
    const uint32_t width = rng() % 70;
    const size_t bytes = width / 8 + 1;
    std::vector<uint8_t> line = randomRunLine(rng, bytes);
    for (uint32_t a0 = 0; a0 <= width; ++a0) {
      for (int32_t colour : {0, 1}) {
        uint32_t expected = width;
        for (uint32_t x = a0 + 1; x < width; ++x) {
          if (pixelAt(line.data(), x) != pixelAt(line.data(), x - 1) &&
              pixelAt(line.data(), x) != colour) {
            expected = x;
            break;
          }
        }
        ASSERT_EQ(findB1(line.data(), a0, colour, width), expected)
            << lineText(line.data(), width) << " a0 " << a0 << " colour " << colour;
      }
    }
  }
}

constexpr bool kVariant0 = false;
constexpr DeferredMode kNone{};
constexpr DeferredMode aside(int32_t mode) {
  return {true, mode};
}

struct LineCase {
  const char* name;
  const char* reference;  // the first W pixels; the rest of the buffer is padding
  std::vector<ScriptStep> script;
  const char* expected;  // every pixel of the buffer, bytes per line + 1 bytes
  DeferredMode deferredAfter = kNone;
  bool lineEndRule = true;  // coding variant not 0
  DeferredMode deferredBefore = kNone;
  LineResult result = LineResult::Finished;
  uint32_t width = 16;
  uint32_t bytesPerLine = 2;
};

// A line decoded from its modes against the reference line. Every case also checks that
// exactly the script's modes were taken (all their bits read, none past), that the padding of
// the reference line past W plays no part, and that nothing is written past the buffer.
TEST(LineDecoder, ReconstructsLinesFromTheirModes) {
  const char* const kRef = "1111000011111100";
  const char* const kOnes = "1111111111111111";
  const LineResult kTerminated = LineResult::Terminated;
  // clang-format off
  const LineCase cases[] = {
      {"VR1, VL1, H 2 3, V0, V0", kRef, {{kVR1}, {kVL1}, {kH, 2, 3}, {kV0}, {kV0}},
       "1111100110001100 00000000"},
      {"P first passes b1 and lands on b2", kRef, {{kP}, {kV0}, {kV0}},
       "1111111111111100 00000000"},
      {"H 5 and 0 ends the line", kRef, {{kH, 5, 0}}, "1111100000000000 00000000"},
      {"four V0 reproduce the reference", kRef, {{kV0}, {kV0}, {kV0}, {kV0}},
       "1111000011111100 00000000"},
      {"reference starting with 0: V0 ends an empty run", "0011111111111111",
       {{kV0}, {kV0}, {kV0}}, "0011111111111111 00000000"},
      {"all-1 reference, V0 fills the line", kOnes, {{kV0}}, "1111111111111111 00000000"},
      {"all-1 reference, VR2 fills the line and is set aside", kOnes, {{kVR2}},
       "1111111111111111 00000000", aside(kVR2)},
      {"all-1 reference, P fills the line and is set aside", kOnes, {{kP}},
       "1111111111111111 00000000", aside(kP)},
      {"VL2 at b1 = W under variant 0 goes on", kOnes, {{kVL2}, {kV0}},
       "1111111111111100 00000000", kNone, kVariant0},
      {"VL2 at b1 = W under variant 1 ends the line", kOnes, {{kVL2}},
       "1111111111111111 00000000", aside(kVL2)},
      {"VL3 at b1 = W and a0 = W - 1 under variant 0 is clamped to a0", kOnes,
       {{kH, 0, 15}, {kVL3}, {kV0}}, "0000000000000000 00000000", kNone, kVariant0},
      {"VL2 below a0 is clamped to a0", kRef, {{kH, 0, 3}, {kVL2}, {kV0}, {kV0}, {kV0}},
       "0000000011111100 00000000"},
      {"VR3, VR2 and VL3 off the reference's changes", kRef, {{kVR3}, {kVR2}, {kVL3}, {kV0}},
       "1111111000100000 00000000"},
      {"VL4 with b1 = 2 wraps and paints the whole buffer", "1100000000000000", {{kVL4}},
       "1111111111111111 11111111"},
      {"VL1 with b1 = 0 wraps and paints the whole buffer", "0000000000000000", {{kVL1}},
       "1111111111111111 11111111", kNone, kVariant0},
      {"H with a first run of 0", kRef, {{kH, 0, 3}, {kV0}, {kV0}, {kV0}, {kV0}},
       "0001000011111100 00000000"},
      {"H whose second run of 0 fills the rest with colour 0", kRef, {{kVR1}, {kH, 2, 0, 0}},
       "1111100111111111 00000000"},
      {"H past W: a second run of 0 wraps, paints the rest of the buffer, ends at W",
       "1100000000", {{kVR1}, {kH, 9, 0, 0}}, "1110000000 00 111111111111",
       kNone, true, kNone, LineResult::Finished, 10},
      {"VR4 with b1 = W - 1 paints past W", "1111111111111110", {{kVR4}},
       "1111111111111111 11100000"},
      {"a run past the buffer end from an unaligned start", kRef, {{kH, 0, 3}, {kH, 100, 5}},
       "0001111111111111 11111111"},
      {"width 0 takes one mode", "", {{kV0}}, "00000000 00000000",
       kNone, true, kNone, LineResult::Finished, 0, 1},
      {"width 0 sets P aside", "", {{kP}}, "00000000 00000000",
       aside(kP), kVariant0, kNone, LineResult::Finished, 0, 1},
      {"a set-aside VR1 replayed with b1 = 5", "1111100000000000", {{kV0}},
       "1111110000000000 00000000", kNone, true, aside(kVR1)},
      {"a terminator ends the line at once", kRef, {{kVR1}}, "1111100000000000 00000000",
       kNone, true, kNone, kTerminated},
  };
  // clang-format on
  for (const LineCase& c : cases) {
    for (uint8_t pad : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reference padding " << int{pad});
      const size_t length = c.bytesPerLine + 1;
      const std::vector<uint8_t> reference = lineFromText(c.reference, length, pad);
      std::vector<uint8_t> coding(length + 1, 0);
      coding[length] = kGuard;
      const LineGeometry g{c.width, static_cast<uint32_t>(length), c.lineEndRule, 3};
      TestKernel kernel;
      const ScriptedStream stream = scriptStream(c.script);
      CodedStream s(kernel, stream.bytes);
      DeferredMode deferred = c.deferredBefore;

      EXPECT_EQ(decodeLine(coding.data(), reference.data(), g, deferred, s.state), c.result);
      EXPECT_EQ(lineText(coding.data(), static_cast<uint32_t>(8 * length)),
                withoutSpaces(c.expected));
      EXPECT_EQ(coding[length], kGuard);
      EXPECT_EQ(deferred.set, c.deferredAfter.set);
      EXPECT_EQ(deferred.set ? deferred.mode : -1, c.deferredAfter.set ? c.deferredAfter.mode : -1);
      if (c.result == LineResult::Finished) {
        EXPECT_EQ(s.bitsRead(), stream.bits);
        EXPECT_EQ(s.state.mode.pendingSecondMode != 0, stream.terminatorPending);
      }
    }
  }
}

// The mode state and the deferred mode carry from one coded line to the next: a mode set
// aside at a line end is the first mode of the next line, ahead of a pending second mode;
// a pending second mode left by a line end is taken there without reading bits; and over
// all-1 lines a set-aside P is replayed line after line without reading anything.
TEST(LineDecoder, SetAsideAndPendingModesCarryToTheNextLine) {
  struct Line {
    const char* reference;
    const char* expected;  // the first 16 pixels
    size_t pairsRead;      // pairs of the stream read once the line is done
    DeferredMode deferredAfter;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> pairs;
    std::vector<Line> lines;
  };
  const char* const kOnes = "1111111111111111";
  const Case cases[] = {
      {"set-aside VR2 before pending VL1",
       {{kVR2, kVL1}, {kV0, kV0}},
       {{kOnes, kOnes, 1, aside(kVR2)}, {"1111000011111100", "1111110111111100", 2, kNone}}},
      {"pending VR1 opens the next line",
       {{kV0, kVR1}, {kV0, 12}},
       {{kOnes, kOnes, 1, kNone}, {"1111100000000000", "1111110000000000", 2, kNone}}},
      {"P replayed over all-1 lines",
       {{kP, 12}},
       {{kOnes, kOnes, 1, aside(kP)},
        {kOnes, kOnes, 1, aside(kP)},
        {kOnes, kOnes, 1, aside(kP)},
        {kOnes, kOnes, 1, aside(kP)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeWriter w;
    std::vector<int64_t> bitsAfterPairs = {0};
    for (const auto& [first, second] : c.pairs) {
      w.pair(first, second);
      bitsAfterPairs.push_back(w.bitCount());
    }
    TestKernel kernel;
    CodedStream s(kernel, w.bytes());
    DeferredMode deferred;
    const LineGeometry g{16, 3, true, 3};
    for (size_t i = 0; i < c.lines.size(); ++i) {
      SCOPED_TRACE(i);
      const Line& line = c.lines[i];
      const std::vector<uint8_t> reference = lineFromText(line.reference, 3, 1);
      std::vector<uint8_t> coding(3, 0);
      ASSERT_EQ(decodeLine(coding.data(), reference.data(), g, deferred, s.state),
                LineResult::Finished);
      EXPECT_EQ(lineText(coding.data(), 16), line.expected);
      EXPECT_EQ(s.bitsRead(), bitsAfterPairs[line.pairsRead]);
      EXPECT_EQ(deferred.set, line.deferredAfter.set);
      EXPECT_EQ(deferred.set ? deferred.mode : -1,
                line.deferredAfter.set ? line.deferredAfter.mode : -1);
    }
  }
}

// A run whose tier model has no room left for the leaf its escape asks for ends the line as a
// terminator does, painting nothing for that H (the colour-1 tier-1 model below has learned
// all 64 values first).
TEST(LineDecoder, RefusedRunEndsTheLine) {
  ModeWriter w;
  for (int32_t b = 0; b < 64; ++b) w.tiers(1, b, b >= 32 ? 0 : -1);
  w.pair(kH, kV0);
  w.runEscape(1, 1, 5, kTier1LiteralBits);
  TestKernel kernel;
  CodedStream s(kernel, w.bytes());
  for (int32_t b = 0; b < 64; ++b) ASSERT_NE(decodeRunLength(s.state, 3, 1), kRefusedSymbol);

  const std::vector<uint8_t> reference = lineFromText("1111000011111100", 3, 1);
  std::vector<uint8_t> coding(4, 0);
  coding[3] = kGuard;
  DeferredMode deferred;
  const LineGeometry g{16, 3, true, 3};
  EXPECT_EQ(decodeLine(coding.data(), reference.data(), g, deferred, s.state),
            LineResult::Terminated);
  EXPECT_EQ(lineText(coding.data(), 24), std::string(24, '0'));
  EXPECT_EQ(coding[3], kGuard);
}

// A vertical mode clamped to a0 (VLk with b1 = W = k under variant 0 lands on a0 = 0 at
// every step) flips the colour without moving, and reads its pair like any other step: the
// line takes as many of them as the stream gives, far beyond four steps per pixel, and the
// V0 after them finishes it with every bit of the stream read.
TEST(LineDecoder, ClampedStepsThatReadTheirModesAreAllTaken) {
  const std::pair<uint32_t, int32_t> cases[] = {{1, kVL1}, {2, kVL2}, {3, kVL3}, {4, kVL4}};
  for (const auto& [width, mode] : cases) {
    for (uint32_t stuck : {4 * width + 16, 4 * width + 17, 5000u}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", " << stuck << " stuck steps");
      std::vector<ScriptStep> script(stuck, ScriptStep{mode});
      script.push_back({kV0});
      TestKernel kernel;
      const ScriptedStream stream = scriptStream(script);
      CodedStream s(kernel, stream.bytes);
      const std::vector<uint8_t> reference(2, 0xFF);
      std::vector<uint8_t> coding(2, 0);
      DeferredMode deferred;
      const LineGeometry g{width, 2, false, 3};
      EXPECT_EQ(decodeLine(coding.data(), reference.data(), g, deferred, s.state),
                LineResult::Finished);
      EXPECT_EQ(s.bitsRead(), stream.bits);
      // An even count of flips leaves colour 1 for the V0, which paints the whole line.
      EXPECT_EQ(lineText(coding.data(), width), std::string(width, stuck % 2 == 0 ? '1' : '0'));
    }
  }
}

}  // namespace
}  // namespace mirl::test
