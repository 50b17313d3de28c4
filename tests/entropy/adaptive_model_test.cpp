#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Every behaviour of the record is the same for both sizes; only the symbol numbers differ.
template <class Model>
class AdaptiveModelTest : public testing::Test {
 protected:
  static constexpr int32_t S = Model::kLiterals;
  static constexpr int32_t kEnd = Model::kEndOfStream;
  static constexpr int32_t kEsc = Model::kEscape;

  // A model holding 5 (weight 36859), 9 (weight 3), end-of-stream and escape (1 each): its
  // root weight is 0x9000, so the next update rescales.
  static Model atThresholdWithTie() {
    Model m{};
    initModel(m);
    learn(m, 5, 36859);
    learn(m, 9, 3);
    return m;
  }

  // A model holding 5 alone whose root weight is `root`.
  static Model countedTo(uint32_t root) {
    Model m{};
    initModel(m);
    learn(m, 5, root - 2);
    return m;
  }
};

using ModelSizes = testing::Types<SmallModel, PairModel>;
TYPED_TEST_SUITE(AdaptiveModelTest, ModelSizes);

TYPED_TEST(AdaptiveModelTest, FreshModelCodesEndOfStreamAsZeroAndEscapeAsOne) {
  constexpr int32_t S = TestFixture::S;
  TypeParam m{};
  initModel(m);
  EXPECT_EQ(nodeTable(m),
            (std::vector<NodeRow>{{2, -1, kInternal, 1}, {1, 0, kLeaf, S}, {1, 0, kLeaf, S + 1}}));
  for (int32_t s = 0; s < S; ++s) ASSERT_EQ(m.leafIndex[s], -1) << s;
  EXPECT_EQ(codeOf(m, S), "0");
  EXPECT_EQ(codeOf(m, S + 1), "1");

  // End-of-stream is decoded from one bit and counted like any other symbol.
  TestKernel kernel;
  ServedStream in(kernel, streamBytes("0 1011"), 8);
  EXPECT_EQ(decodeSymbol(m, in.state, 6), S);
  EXPECT_EQ(in.bits(4), "1011") << "one bit per level, nothing more";
  updateWeights(m, S);
  EXPECT_EQ(nodeTable(m),
            (std::vector<NodeRow>{{3, -1, kInternal, 1}, {2, 0, kLeaf, S}, {1, 0, kLeaf, S + 1}}));
  EXPECT_TRUE(modelIsConsistent(m));
}

// The first escape: the escape code, a 6-bit literal, the new leaf as the bit-1 sibling of
// the lightest leaf, and the update that moves the new subtree ahead of end-of-stream.
TYPED_TEST(AdaptiveModelTest, FirstEscapeLearnsTheLiteralAndTheUpdateReordersTheTree) {
  constexpr int32_t S = TestFixture::S;
  TypeParam m{};
  initModel(m);
  TestKernel kernel;
  ServedStream in(kernel, streamBytes("1 000101 0110"), 8);
  EXPECT_EQ(decodeSymbol(m, in.state, 6), 5);
  EXPECT_EQ(in.bits(4), "0110") << "the escape's bit and its literal's six, nothing more";
  EXPECT_EQ(nodeTable(m), (std::vector<NodeRow>{{2, -1, kInternal, 1},
                                                {1, 0, kLeaf, S},
                                                {1, 0, kInternal, 3},
                                                {1, 2, kLeaf, S + 1},
                                                {0, 2, kLeaf, 5}}));
  EXPECT_EQ(m.leafIndex[5], 4);
  EXPECT_EQ(m.leafIndex[S + 1], 3);

  updateWeights(m, 5);
  EXPECT_EQ(nodeTable(m), (std::vector<NodeRow>{{3, -1, kInternal, 1},
                                                {2, 0, kInternal, 3},
                                                {1, 0, kLeaf, S},
                                                {1, 1, kLeaf, S + 1},
                                                {1, 1, kLeaf, 5}}));
  EXPECT_EQ(codeOf(m, S + 1), "00");
  EXPECT_EQ(codeOf(m, 5), "01");
  EXPECT_EQ(codeOf(m, S), "1");
  EXPECT_TRUE(modelIsConsistent(m));
}

// Every literal learned: the node array is exactly full and every symbol's code decodes to
// it.
TYPED_TEST(AdaptiveModelTest, LearningEveryLiteralFillsTheNodeArrayExactly) {
  constexpr int32_t S = TestFixture::S;
  TypeParam m{};
  initModel(m);
  std::vector<int32_t> order(S);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(S));
  for (size_t k = 0; k < order.size(); ++k) {
    ASSERT_TRUE(addLeaf(m, order[k]));
    updateWeights(m, order[k]);
    ASSERT_EQ(m.nodeCount, 2 * (static_cast<int32_t>(k) + 3) - 1);
    ASSERT_TRUE(modelIsConsistent(m)) << "after learning " << order[k];
  }
  EXPECT_EQ(m.nodeCount, TypeParam::kCapacity);
  EXPECT_EQ(TypeParam::kCapacity, S == 64 ? 131 : 379);

  std::string codes;
  for (int32_t s = 0; s < TypeParam::kSymbols; ++s) codes += codeOf(m, s);
  TestKernel kernel;
  ServedStream in(kernel, streamBytes(codes), 16);
  for (int32_t s = 0; s < S + 1; ++s) ASSERT_EQ(decodeSymbol(m, in.state, 6), s);
}

// The threshold is 0x9000 and is tested for equality before counting: the update that brings
// the root to 0x9000 only counts, and the next one rescales first.
TYPED_TEST(AdaptiveModelTest, RescalesAtTheUpdateThatFindsTheRootAt0x9000) {
  constexpr int32_t S = TestFixture::S;
  TypeParam m = TestFixture::countedTo(0x8FFF);
  EXPECT_EQ(m.nodes[m.leafIndex[5]].weight, 0x8FFDu) << "no rescale on the way, not at 0x8000";
  updateWeights(m, 5);
  EXPECT_EQ(m.nodes[0].weight, 0x9000u);
  EXPECT_EQ(m.nodes[m.leafIndex[5]].weight, 0x8FFEu);

  updateWeights(m, S);
  EXPECT_EQ(m.nodes[m.leafIndex[5]].weight, 0x47FFu);  // 0x8FFE halved, rounded up
  EXPECT_EQ(m.nodes[m.leafIndex[S]].weight, 2u);       // 1 halved, then counted
  EXPECT_EQ(m.nodes[m.leafIndex[S + 1]].weight, 1u);
  EXPECT_EQ(m.nodes[0].weight, 0x4802u);
  EXPECT_TRUE(modelIsConsistent(m));
}

// The rescale joins end-of-stream and escape into a node of weight 2 and puts it ahead of
// leaf 9, also of weight 2: ties go to the new internal node. Counting 9 then restores the
// codes of before.
TYPED_TEST(AdaptiveModelTest, RescaleGivesTiesToTheNewInternalNode) {
  constexpr int32_t S = TestFixture::S;
  TypeParam m = TestFixture::atThresholdWithTie();
  ASSERT_EQ(m.nodes[0].weight, 0x9000u);
  auto codes = [](const TypeParam& model) {
    return std::vector<std::string>{codeOf(model, 5), codeOf(model, 9), codeOf(model, S),
                                    codeOf(model, S + 1)};
  };
  EXPECT_EQ(codes(m), (std::vector<std::string>{"0", "10", "110", "111"}));

  TypeParam rescaled = m;
  rescaleModel(rescaled);
  EXPECT_EQ(nodeTable(rescaled), (std::vector<NodeRow>{{18434, -1, kInternal, 1},
                                                       {18430, 0, kLeaf, 5},
                                                       {4, 0, kInternal, 3},
                                                       {2, 2, kInternal, 5},
                                                       {2, 2, kLeaf, 9},
                                                       {1, 3, kLeaf, S},
                                                       {1, 3, kLeaf, S + 1}}));
  EXPECT_EQ(codes(rescaled), (std::vector<std::string>{"0", "11", "100", "101"}));
  EXPECT_TRUE(modelIsConsistent(rescaled));

  updateWeights(m, 9);
  EXPECT_EQ(m.nodes[0].weight, 18435u);
  EXPECT_EQ(codes(m), (std::vector<std::string>{"0", "10", "110", "111"}));
  EXPECT_EQ(m.nodes[m.leafIndex[9]].weight, 3u);
  EXPECT_TRUE(modelIsConsistent(m));
}

// Halving rounds up: 0 stays 0 and 1 stays 1. A leaf just added keeps weight 0, sits last,
// and gets weight 1 from the count that follows.
TYPED_TEST(AdaptiveModelTest, RescaleHalvesRoundingUpAndKeepsAJustAddedLeafLast) {
  constexpr int32_t S = TestFixture::S;
  struct Halving {
    int32_t symbol;
    uint32_t before, after;
  };
  const std::vector<Halving> table = {{S, 1, 1},  {S + 1, 1, 1},   {10, 2, 1}, {11, 3, 2},
                                      {12, 4, 2}, {13, 1001, 501}, {14, 0, 0}};
  TypeParam m{};
  initModel(m);
  for (const Halving& h : table) {
    if (h.symbol < S) learn(m, h.symbol, h.before);
  }
  ASSERT_EQ(m.nodes[m.leafIndex[14]].weight, 0u);

  TypeParam rescaled = m;
  rescaleModel(rescaled);
  for (const Halving& h : table) {
    EXPECT_EQ(rescaled.nodes[rescaled.leafIndex[h.symbol]].weight, h.after) << h.symbol;
  }
  EXPECT_EQ(rescaled.leafIndex[14], rescaled.nodeCount - 1);
  EXPECT_EQ(rescaled.nodes[0].weight, 508u);
  EXPECT_EQ(rescaled.nodes[0].parent, -1);
  EXPECT_TRUE(modelIsConsistent(rescaled));

  // The same through an escape decoded when the root is at 0x9000.
  TypeParam due = TestFixture::countedTo(0x9000);
  TestKernel kernel;
  const std::string escape = codeOf(due, S + 1);
  ServedStream in(kernel, streamBytes(escape + "000111"), 8);
  ASSERT_EQ(decodeSymbol(due, in.state, 6), 7);
  updateWeights(due, 7);
  EXPECT_EQ(due.nodes[due.leafIndex[7]].weight, 1u);
  EXPECT_EQ(due.nodes[0].weight, 0x47FFu + 1 + 1 + 1);
  EXPECT_TRUE(modelIsConsistent(due));
}

// A symbol without a leaf is not counted; a rescale that is due still happens.
TYPED_TEST(AdaptiveModelTest, UpdateOfASymbolWithoutALeafOnlyRescales) {
  for (uint32_t root : {0x8FFFu, 0x9000u}) {
    SCOPED_TRACE(root);
    TypeParam m = TestFixture::countedTo(root);
    TypeParam expected = m;
    if (root == 0x9000u) rescaleModel(expected);
    updateWeights(m, 40);
    EXPECT_EQ(bytesOf(m), bytesOf(expected));
  }
}

// A literal escaped again gets a second leaf: leafIndex names the newer one, which the
// update then counts, and both decode to the symbol. (An exchange that moves either leaf
// repoints leafIndex at it.) A rescale relinks from high numbers to low, so afterwards
// leafIndex names the lower-numbered one.
TYPED_TEST(AdaptiveModelTest, ALiteralEscapedAgainGetsASecondLeaf) {
  TypeParam m{};
  initModel(m);
  learn(m, 5, 3);
  learn(m, 6, 1);
  ASSERT_TRUE(addLeaf(m, 5));
  EXPECT_EQ(m.leafIndex[5], m.nodeCount - 1);
  updateWeights(m, 5);
  std::vector<uint32_t> weights;
  std::vector<std::string> codes;
  for (int32_t x = 0; x < m.nodeCount; ++x) {
    if (m.nodes[x].isLeaf == 0 || m.nodes[x].link != 5) continue;
    weights.push_back(m.nodes[x].weight);
    std::string code;
    for (int32_t y = x; m.nodes[y].parent != -1; y = m.nodes[y].parent) {
      code.insert(code.begin(), y == m.nodes[m.nodes[y].parent].link ? '0' : '1');
    }
    codes.push_back(code);
  }
  EXPECT_EQ(weights, (std::vector<uint32_t>{3, 1})) << "the newer leaf took the one count";
  ASSERT_EQ(codes.size(), 2u);
  TestKernel kernel;
  ServedStream in(kernel, streamBytes(codes[0] + codes[1]), 8);
  EXPECT_EQ(decodeSymbol(m, in.state, 6), 5);
  EXPECT_EQ(decodeSymbol(m, in.state, 6), 5);

  TypeParam rescaled = m;
  rescaleModel(rescaled);
  int32_t lowest = -1;
  for (int32_t x = rescaled.nodeCount - 1; x >= 0; --x) {
    if (rescaled.nodes[x].isLeaf != 0 && rescaled.nodes[x].link == 5) lowest = x;
  }
  EXPECT_EQ(rescaled.leafIndex[5], lowest);
}

// A leaf the record cannot hold is refused, and nothing of the record, or around it, is
// written: a symbol that is not a literal, or no two free nodes.
TYPED_TEST(AdaptiveModelTest, AddLeafRefusesWhatTheRecordCannotHold) {
  constexpr int32_t S = TestFixture::S;
  struct Guarded {
    uint8_t before[64];
    TypeParam model;
    uint8_t after[64];
  };
  struct Case {
    const char* what;
    bool full;
    int32_t symbol;
  };
  const Case cases[] = {{"negative", false, -1},         {"end-of-stream", false, S},
                        {"escape", false, S + 1},        {"past the symbols", false, S + 2},
                        {"far out", false, 1 << 20},     {"full, a duplicate", true, 3},
                        {"full, not a literal", true, S}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded g;
    std::memset(&g, 0xA5, sizeof g);
    initModel(g.model);
    if (c.full) {
      for (int32_t s = 0; s < S; ++s) learn(g.model, s);
      ASSERT_EQ(g.model.nodeCount, TypeParam::kCapacity);
    }
    const std::vector<uint8_t> image = bytesOf(g);
    EXPECT_FALSE(addLeaf(g.model, c.symbol));
    EXPECT_EQ(bytesOf(g), image);
  }
}

// The decoder refuses the stream at such an escape: decodeSymbol reads the escape and its
// literal, returns kRefusedSymbol and leaves the model as it was.
TYPED_TEST(AdaptiveModelTest, DecodeSymbolRefusesAnEscapeTheRecordCannotHold) {
  constexpr int32_t S = TestFixture::S;
  struct Case {
    const char* what;
    bool full;
    int32_t width;
    int32_t literal;
  };
  const Case cases[] = {{"literal past the alphabet", false, 9, S},
                        {"largest literal of the width", false, 9, 511},
                        {"full model", true, 6, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypeParam m{};
    initModel(m);
    if (c.full) {
      for (int32_t s = 0; s < S; ++s) learn(m, s);
    }
    BitWriter w;
    appendBits(w, codeOf(m, S + 1));
    writeBits(w, static_cast<uint32_t>(c.literal), c.width);
    const std::vector<uint8_t> image = bytesOf(m);
    TestKernel kernel;
    ServedStream in(kernel, w.bytes, 64);
    EXPECT_EQ(decodeSymbol(m, in.state, c.width), kRefusedSymbol);
    EXPECT_EQ(bytesOf(m), image);
  }
}

// A pair-model escape followed by two nibble symbols that form no literal pair value: the
// nibble model has decoded and counted both halves, the pair model is left as it was.
TEST(DecodePairValue, RefusesAValueThatIsNotALiteralAndLearnsOneThatIs) {
  struct Case {
    const char* what;
    int32_t high, low;  // nibble symbols; 64 is the nibble model's end-of-stream
    int32_t expected;
  };
  const Case cases[] = {{"largest literal value", 11, 11, 187},
                        {"end-of-stream value", 11, 12, kRefusedSymbol},
                        {"escape value", 11, 13, kRefusedSymbol},
                        {"past the symbols", 15, 15, kRefusedSymbol},
                        {"a nibble end-of-stream high half", 64, 4, kRefusedSymbol},
                        {"a nibble end-of-stream low half", 2, 64, kRefusedSymbol}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PairModel pair{};
    SmallModel nibble{};
    initModel(pair);
    initModel(nibble);
    SmallModel nibbleMirror = nibble;
    BitWriter w;
    appendBits(w, codeOf(pair, PairModel::kEscape));
    for (int32_t half : {c.high, c.low}) {
      ASSERT_TRUE(encodeSymbol(nibbleMirror, w, half, 4));
      updateWeights(nibbleMirror, half);
    }
    const std::vector<uint8_t> pairImage = bytesOf(pair);
    TestKernel kernel;
    ServedStream in(kernel, w.bytes, 8);
    EXPECT_EQ(decodePairValue(pair, nibble, in.state), c.expected);
    EXPECT_EQ(bytesOf(nibble), bytesOf(nibbleMirror)) << "both halves decoded and counted";
    if (c.expected == kRefusedSymbol) {
      EXPECT_EQ(bytesOf(pair), pairImage);
    } else {
      const int32_t x = pair.leafIndex[c.expected];
      ASSERT_EQ(x, pair.nodeCount - 1);
      EXPECT_EQ(pair.nodes[x].weight, 0u) << "learned, not counted";
    }
  }
}

}  // namespace
}  // namespace mirl::test
