// A damaged stream that asks a model for a leaf its record cannot hold ends the load the way a
// terminator does: result 0, the rows decoded before it delivered, nothing written outside
// any model (run under the sanitizer build, a write past a model block is caught there).
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "entropy/model_encoding.h"
#include "tests/support/file_bytes.h"
#include "tests/support/load_harness.h"

namespace mirl::test {

namespace {

constexpr int32_t kWidth = 16;

// Writes the first pairs of a stream as the decoder will read them, keeping twins of the two
// models involved: the pair model of the starting mode context and the nibble model. On an
// image whose lines are all value 1 each V0 completes a line, so a V0 V0 pair is one line
// pair, two rows.
struct CraftedStream {
  PairModel pair{};
  SmallModel nibble{};
  BitWriter w;

  CraftedStream() {
    initModel(pair);
    initModel(nibble);
  }

  // A half of a pair value through the nibble model: its code, or its escape and literal
  // when `escapeAgain` asks for a second leaf of a half already learned.
  void half(int32_t h, bool escapeAgain) {
    if (escapeAgain) {
      writeLeafPath(nibble, w, nibble.leafIndex[SmallModel::kEscape]);
      writeBits(w, static_cast<uint32_t>(h), 4);
      addLeaf(nibble, h);
    } else {
      ASSERT_TRUE(encodeSymbol(nibble, w, h, 4));
    }
    updateWeights(nibble, h);
  }

  // A pair value: its code, or (escapeAgain) the pair escape followed by the two halves.
  void value(int32_t high, int32_t low, bool escapeAgain, bool halvesEscapeAgain) {
    const int32_t v = 16 * high + low;
    if (!escapeAgain && v < PairModel::kSymbols && pair.leafIndex[v] != -1) {
      writeLeafPath(pair, w, pair.leafIndex[v]);
    } else {
      writeLeafPath(pair, w, pair.leafIndex[PairModel::kEscape]);
      half(high, halvesEscapeAgain);
      half(low, halvesEscapeAgain);
      if (!addLeaf(pair, v)) return;  // the decoder refuses here too
    }
    updateWeights(pair, v);
  }
};

struct RefusalCase {
  const char* name;
  int32_t pairsBefore;  // V0 V0 pairs decoded before the last pair
  bool escapeEachPair;  // each of them a pair escape, learning V0 V0 again
  bool escapeEachHalf;  // and each of their halves a nibble escape, learning 4 again
  int32_t lastHigh, lastLow;
  bool lastEscapes;  // the last pair comes as a pair escape
  bool lastHalvesEscape;
  bool refused;  // false: a control, the last pair is an ordinary V0 V0
};

// Cases print as their names, so test names stay short and the same from build to build.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedStream : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedStream, EndsTheLoadAsATerminatorDoes) {
  const RefusalCase& c = GetParam();
  CraftedStream s;
  for (int32_t p = 0; p < c.pairsBefore; ++p) {
    s.value(4, 4, c.escapeEachPair || p == 0, c.escapeEachHalf);
  }
  s.value(c.lastHigh, c.lastLow, c.lastEscapes, c.lastHalvesEscape);

  const int32_t rowsBefore = 2 * c.pairsBefore;
  const int32_t height = rowsBefore + 2;
  HeaderFields header;
  header.width = kWidth;
  header.height = static_cast<uint16_t>(height);
  std::vector<uint8_t> file = headerBytes(header);
  file.resize(file.size() + s.w.bytes.size());
  std::copy(s.w.bytes.begin(), s.w.bytes.end(), file.end() - s.w.bytes.size());
  TestKernel kernel;
  const LoadOutcome out = loadBytes(kernel, file, LoadParams{kWidth, height});

  EXPECT_EQ(out.result, c.refused ? 0 : 1);
  ASSERT_EQ(out.rows.size(), static_cast<size_t>(c.refused ? rowsBefore : height));
  for (size_t r = 0; r < out.rows.size(); ++r) {
    EXPECT_EQ(out.rows[r].index, static_cast<int32_t>(r));
    EXPECT_EQ(rowText(out.rows[r], kWidth), std::string(kWidth, '1')) << "row " << r;
  }
  EXPECT_EQ(kernel.outstandingBlocks(), 0);
  EXPECT_EQ(kernel.outstandingFiles(), 0);
  EXPECT_EQ(kernel.badFrees(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStream,
    testing::Values(
        RefusalCase{"ControlAfterOnePair", 1, false, false, 4, 4, false, false, false},
        // Pair values that are no literal: end-of-stream (188), escape (189), beyond (255),
        // and a half that is the nibble model's end-of-stream (64, so 16 x 64 + 4).
        RefusalCase{"ValueIsThePairEndOfStream", 1, false, false, 11, 12, true, false, true},
        RefusalCase{"ValueIsThePairEscape", 1, false, false, 11, 13, true, false, true},
        RefusalCase{"ValueBeyondThePairSymbols", 1, false, false, 15, 15, true, false, true},
        RefusalCase{"HalfIsTheNibbleEndOfStream", 1, false, false, 64, 4, true, false, true},
        // More additions than literal symbols, learning V0 V0 and 4 again and again: after 32
        // pair escapes with two nibble escapes each the nibble model is full, after 188 pair
        // escapes the pair model is.
        RefusalCase{"ControlWithFullNibbleModel", 32, true, true, 4, 4, false, false, false},
        RefusalCase{"NibbleModelOutOfNodes", 32, true, true, 4, 4, true, true, true},
        RefusalCase{"ControlWithFullPairModel", 188, true, false, 4, 4, false, false, false},
        RefusalCase{"PairModelOutOfNodes", 188, true, false, 4, 4, true, false, true}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl::test
