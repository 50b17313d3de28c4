#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "entropy/model_encoding.h"
#include "tests/entropy/model_view.h"
#include "tests/entropy/served_stream.h"
#include "tests/support/stream_bits.h"

namespace mirl::test {
namespace {

// Bits the decoder must find right after the last symbol.
constexpr const char* kTrailer = "1010010101011010";

// A long, skewed symbol sequence whose alphabet grows as it goes, in a fixed order of
// introduction, so that escapes keep arriving between rescales, and whose favourite symbols
// change from phase to phase, so that the tree keeps reshaping. `literals` literal symbols
// can occur, and the model's end-of-stream symbol.
std::vector<int32_t> symbolSequence(uint32_t seed, int32_t literals, int32_t endOfStream,
                                    int32_t length) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  for (int32_t k = 0; k <= literals; ++k) weights.push_back(1.0 / (k + 1.0));
  std::vector<int32_t> introduction(static_cast<size_t>(literals));
  std::iota(introduction.begin(), introduction.end(), 0);
  std::shuffle(introduction.begin(), introduction.end(), rng);
  std::vector<int32_t> ranking;  // the symbols introduced so far, most frequent first
  std::vector<int32_t> out;
  for (int32_t i = 0; i < length; ++i) {
    // Half of the literals from the start, all of them by three quarters of the way.
    const int64_t grown = literals / 2 + static_cast<int64_t>(literals) * i * 2 / (3 * length);
    const size_t allowed = static_cast<size_t>(std::min<int64_t>(literals, grown));
    if (i % 9000 == 0) std::shuffle(ranking.begin(), ranking.end(), rng);
    while (ranking.size() < allowed) ranking.push_back(introduction[ranking.size()]);
    std::discrete_distribution<int32_t> pick(weights.begin(),
                                             weights.begin() + static_cast<int64_t>(allowed) + 1);
    const size_t k = static_cast<size_t>(pick(rng));
    out.push_back(k == allowed ? endOfStream : ranking[k]);
  }
  return out;
}

struct CoderCase {
  const char* name;
  bool pairModel;
  int32_t literalBits;  // small models: the escape's literal width
  int32_t literals;     // how many literal symbols occur
  uint32_t seed;
  int32_t bufferSize;
};

// Cases print as their names, so test names stay short and the same from build to build.
void PrintTo(const CoderCase& c, std::ostream* os) {
  *os << c.name;
}

class SymbolCoder : public testing::TestWithParam<CoderCase> {};

// The encoder's codes, decoded by a twin model fed the same updates, give back every symbol;
// the twin holds the model invariants after every update, through several rescales, and ends
// with the same record as the encoder's model.
TEST_P(SymbolCoder, DecodingUndoesEncodingThroughRescales) {
  const CoderCase& c = GetParam();
  constexpr int32_t kLength = 130000;
  const int32_t endOfStream = c.pairModel ? PairModel::kEndOfStream : SmallModel::kEndOfStream;
  const std::vector<int32_t> symbols = symbolSequence(c.seed, c.literals, endOfStream, kLength);

  PairModel encPair{}, decPair{};
  SmallModel encSmall{}, decSmall{};  // the small model, or the pair model's nibble model
  initModel(encPair);
  initModel(decPair);
  initModel(encSmall);
  initModel(decSmall);

  BitWriter w;
  for (int32_t v : symbols) {
    if (c.pairModel) {
      ASSERT_TRUE(encodePairValue(encPair, encSmall, w, v)) << v;
      updateWeights(encPair, v);
    } else {
      ASSERT_TRUE(encodeSymbol(encSmall, w, v, c.literalBits)) << v;
      updateWeights(encSmall, v);
    }
  }
  appendBits(w, kTrailer);

  TestKernel kernel;
  ServedStream in(kernel, w.bytes, c.bufferSize);
  int rescales = 0;
  int escapes = 0;
  int escapesAfterARescale = 0;
  for (size_t i = 0; i < symbols.size(); ++i) {
    const int32_t expected = symbols[i];
    if (c.pairModel) {
      const int32_t leavesBefore = decPair.nodeCount;
      const uint32_t rootBefore = decPair.nodes[0].weight;
      const int32_t v = decodePairValue(decPair, decSmall, in.state);
      ASSERT_EQ(v, expected) << "symbol " << i;
      updateWeights(decPair, v);
      rescales += decPair.nodes[0].weight < rootBefore ? 1 : 0;
      if (decPair.nodeCount != leavesBefore) {
        ++escapes;
        escapesAfterARescale += rescales > 0 ? 1 : 0;
      }
      ASSERT_TRUE(modelIsConsistent(decPair)) << "after symbol " << i;
      ASSERT_TRUE(modelIsConsistent(decSmall)) << "after symbol " << i;
    } else {
      const int32_t leavesBefore = decSmall.nodeCount;
      const uint32_t rootBefore = decSmall.nodes[0].weight;
      const int32_t v = decodeSymbol(decSmall, in.state, c.literalBits);
      ASSERT_EQ(v, expected) << "symbol " << i;
      updateWeights(decSmall, v);
      rescales += decSmall.nodes[0].weight < rootBefore ? 1 : 0;
      if (decSmall.nodeCount != leavesBefore) {
        ++escapes;
        escapesAfterARescale += rescales > 0 ? 1 : 0;
      }
      ASSERT_TRUE(modelIsConsistent(decSmall)) << "after symbol " << i;
    }
  }
  EXPECT_EQ(in.bits(16), kTrailer) << "the decoder took exactly the encoder's bits";
  std::vector<int32_t> distinct(symbols);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(escapes, static_cast<int>(distinct.size()) - 1) << "one escape per literal";
  EXPECT_GT(escapesAfterARescale, 0);
  EXPECT_GE(rescales, 4);
  EXPECT_EQ(bytesOf(decPair), bytesOf(encPair));
  EXPECT_EQ(bytesOf(decSmall), bytesOf(encSmall));
}

INSTANTIATE_TEST_SUITE_P(Cases, SymbolCoder,
                         testing::Values(CoderCase{"SmallSixBitLiterals", false, 6, 64, 11, 40},
                                         CoderCase{"SmallFourBitLiterals", false, 4, 16, 12, 5},
                                         CoderCase{"SmallThreeBitLiterals", false, 3, 8, 13, 1},
                                         CoderCase{"PairValues", true, 0, 188, 14, 40}),
                         [](const testing::TestParamInfo<CoderCase>& info) {
                           return std::string(info.param.name);
                         });

// What no decoder could read back is refused before any bit is written.
TEST(SymbolCoder, RefusesWhatTheDecoderWouldReadOtherwise) {
  struct Case {
    const char* what;
    bool pairModel;
    int32_t symbol;
    int32_t literalBits;
  };
  const Case cases[] = {
      {"the escape itself", false, SmallModel::kEscape, 6},
      {"past the symbols", false, SmallModel::kSymbols, 6},
      {"negative", false, -1, 6},
      {"a literal wider than the escape's width", false, 16, 4},
      {"a negative literal width", false, 3, -1},
      {"the pair escape itself", true, PairModel::kEscape, 0},
      {"past the pair symbols", true, PairModel::kSymbols, 0},
      {"a negative pair value", true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PairModel pair{};
    SmallModel small{};
    initModel(pair);
    initModel(small);
    const std::vector<uint8_t> pairImage = bytesOf(pair);
    const std::vector<uint8_t> smallImage = bytesOf(small);
    BitWriter w;
    const bool sent = c.pairModel ? encodePairValue(pair, small, w, c.symbol)
                                  : encodeSymbol(small, w, c.symbol, c.literalBits);
    EXPECT_FALSE(sent);
    EXPECT_EQ(w.bitCount, 0u);
    EXPECT_EQ(bytesOf(pair), pairImage);
    EXPECT_EQ(bytesOf(small), smallImage);
  }
}

}  // namespace
}  // namespace mirl::test
