// Line reconstruction through the changes recorded on the line above against the same work
// by searching the reference line's pixels: over mode scripts of every kind (runs past the
// line end, second runs of 0, vertical modes clamped at a0 or wrapping before the line start,
// passes, set-aside modes) and over random bits, line after line, both leave the same pixels,
// results, set-aside modes and bits read; and the changes recorded for a line are those of
// its pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "linecode/line_decoder.h"
#include "tests/linecode/coded_stream.h"

namespace mirl::test {
namespace {

// The changing elements of pixels 0 to W - 1 (the pixel before the line being 1), then W
// three times.
std::vector<uint32_t> changesOf(const uint8_t* line, uint32_t width) {
  std::vector<uint32_t> out;
  uint32_t before = 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t value = pixelAt(line, x);
    if (value != before) out.push_back(x);
    before = value;
  }
  out.insert(out.end(), 3, width);
  return out;
}

std::vector<uint32_t> recorded(const LineChanges& c) {
  return std::vector<uint32_t>(c.at, c.at + c.count + 3);
}

// Decodes up to maxLines lines of the given width from the stream twice, once through the
// recorded changes and once searching the pixels, and compares them line by line. Returns
// the number of lines whose changes did not fit.
int compareDecodes(const std::vector<uint8_t>& stream, uint32_t width, bool lineEndRule,
                   int maxLines) {
  TestKernel kernel;
  CodedStream through(kernel, stream);
  CodedStream search(kernel, stream);
  const uint32_t length = (width + 7) / 8 + 1;
  const LineGeometry g{width, length, lineEndRule, 3};
  std::vector<uint8_t> referenceA(length, 0xFF), codingA(length);
  std::vector<uint8_t> referenceB(length, 0xFF), codingB(length);
  LineChanges referenceChanges;
  LineChanges codingChanges;
  setNoChanges(referenceChanges, width);
  DeferredMode deferredA;
  DeferredMode deferredB;
  int unknownLines = 0;
  for (int line = 0; line < maxLines; ++line) {
    SCOPED_TRACE(testing::Message() << "line " << line << " of width " << width);
    std::fill(codingA.begin(), codingA.end(), 0);
    std::fill(codingB.begin(), codingB.end(), 0);
    const LineResult a = decodeLine(codingA.data(), referenceA.data(), g, deferredA, through.state,
                                    referenceChanges, codingChanges);
    const LineResult b = decodeLine(codingB.data(), referenceB.data(), g, deferredB, search.state);
    EXPECT_EQ(a, b);
    EXPECT_EQ(codingA, codingB) << lineText(referenceA.data(), width);
    EXPECT_EQ(deferredA.set, deferredB.set);
    if (deferredA.set) {
      EXPECT_EQ(deferredA.mode, deferredB.mode);
    }
    EXPECT_EQ(through.bitsRead(), search.bitsRead());
    if (testing::Test::HasFailure() || a == LineResult::Terminated) break;
    if (codingChanges.count == LineChanges::kUnknown) {
      ++unknownLines;
    } else {
      EXPECT_EQ(recorded(codingChanges), changesOf(codingA.data(), width));
    }
    std::swap(referenceA, codingA);
    std::swap(referenceB, codingB);
    std::swap(referenceChanges, codingChanges);
  }
  return unknownLines;
}

int32_t randomMode(std::mt19937& rng) {
  const uint32_t r = rng() % 100;
  if (r < 40) return kV0;
  if (r < 60) return r % 2 == 0 ? kVR1 : kVL1;
  if (r < 72) return static_cast<int32_t>(rng() % 9);
  if (r < 86) return kH;
  if (r < 96) return kP;
  return kV0Repeat;
}

std::vector<ScriptStep> randomScript(std::mt19937& rng, size_t steps, uint32_t width) {
  std::vector<ScriptStep> script;
  for (size_t i = 0; i < steps; ++i) {
    ScriptStep step{randomMode(rng)};
    if (step.mode == kV0Repeat) step.r1 = 1 + static_cast<int32_t>(rng() % 5);
    if (step.mode == kH) {
      // Mostly short runs; now and then one past the line end or a second run of 0.
      const uint32_t longest = rng() % 8 == 0 ? 511 : std::min<uint32_t>(width, 40);
      step.r1 = static_cast<int32_t>(rng() % (longest + 1));
      step.r2 = rng() % 6 == 0 ? 0 : static_cast<int32_t>(rng() % (longest + 1));
      step.colour = static_cast<int32_t>(rng() % 2);
    }
    script.push_back(step);
  }
  return script;
}

TEST(LineChanges, ReconstructionThroughChangesEqualsSearchingThePixels) {
  std::mt19937 rng(71);
  for (int round = 0; round < 400; ++round) {
    const uint32_t widths[] = {1, 2, 5, 8, 9, 31, 64, 65, 200, 1728, 2550};
    const uint32_t width = widths[rng() % std::size(widths)];
    const bool lineEndRule = rng() % 4 != 0;
    const std::vector<ScriptStep> script = randomScript(rng, 50 + rng() % 400, width);
    compareDecodes(scriptStream(script).bytes, width, lineEndRule, 60);
    if (testing::Test::HasFailure()) return;
  }
  // Random bits: escapes learn whatever the bits say, and modes come in any order.
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bits(64 + rng() % 2000);
    for (uint8_t& b : bits) b = static_cast<uint8_t>(rng());
    compareDecodes(bits, 1 + rng() % 300, rng() % 2 == 0, 40);
    if (testing::Test::HasFailure()) return;
  }
}

// A line with more changes than are kept has none recorded, and the lines after it (copies of
// it here) are decoded by searching their reference lines' pixels, with the same result.
TEST(LineChanges, ALineWithTooManyChangesIsSearched) {
  const uint32_t width = 2 * LineChanges::kCapacity + 100;
  std::vector<ScriptStep> script;
  // Runs of one pixel across the whole first line, colour 1 at every H (H keeps the colour).
  for (uint32_t x = 0; x < width; x += 2) script.push_back({kH, 1, 1, 1});
  for (int i = 0; i < 3000; ++i) script.push_back({kV0});
  EXPECT_EQ(compareDecodes(scriptStream(script).bytes, width, true, 3), 3);
}

}  // namespace
}  // namespace mirl::test
