// The bit cursor and the weight update against the plain versions they replaced: tree walks
// and literals read through the cursor give the same symbols as walks that call readBit once
// per level, with the host reads at the same moments; and updateWeights leaves every model
// exactly as the plain update does, through additions and rescales.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"
#include "tests/entropy/served_stream.h"

namespace mirl::test {
namespace {

// ---- The plain versions. ----

template <class State>
int32_t plainReadBits(State& s, int32_t n) {
  uint32_t value = 0;
  for (int32_t i = 0; i < n; ++i) value = (value << 1) | static_cast<uint32_t>(readBit(s));
  return static_cast<int32_t>(value);
}

template <int32_t S, class State>
int32_t plainDecodeSymbol(AdaptiveModel<S>& m, State& s, int32_t n) {
  int32_t x = 0;
  while (m.nodes[x].isLeaf == 0) x = m.nodes[x].link + readBit(s);
  const int32_t symbol = m.nodes[x].link;
  if (symbol != AdaptiveModel<S>::kEscape) return symbol;
  const int32_t literal = plainReadBits(s, n);
  return addLeaf(m, literal) ? literal : kRefusedSymbol;
}

template <int32_t S>
void plainUpdateWeights(AdaptiveModel<S>& m, int32_t c) {
  if (m.nodes[0].weight == kRescaleThreshold) rescaleModel(m);
  int32_t x = m.leafIndex[c];
  while (x != -1) {
    const uint32_t w = ++m.nodes[x].weight;
    int32_t y = x;
    while (y > 0 && m.nodes[y - 1].weight < w) --y;
    if (y != x) {
      exchangeNodes(m, x, y);
      x = y;
    }
    x = m.nodes[x].parent;
  }
}

template <int32_t S>
bool sameModel(const AdaptiveModel<S>& a, const AdaptiveModel<S>& b) {
  if (a.nodeCount != b.nodeCount) return false;
  if (std::memcmp(a.leafIndex, b.leafIndex, sizeof a.leafIndex) != 0) return false;
  return std::memcmp(a.nodes, b.nodes, sizeof(ModelNode) * static_cast<size_t>(a.nodeCount)) == 0;
}

// Symbols with a skewed distribution over the model's literals, as a page's modes and runs
// have: a few frequent, many rare.
template <int32_t S>
int32_t skewedSymbol(std::mt19937& random) {
  const uint32_t r = random() % 1000;
  if (r < 500) return static_cast<int32_t>(r % 3);
  if (r < 850) return static_cast<int32_t>(3 + r % 9);
  return static_cast<int32_t>(random() % S);
}

// Counting a long skewed stream, learning each literal at its first occurrence: the model
// passes the rescale threshold several times, and after every update both are identical.
template <int32_t S>
void updatesMatch(uint32_t seed) {
  std::mt19937 random(seed);
  AdaptiveModel<S> fast;
  AdaptiveModel<S> plain;
  initModel(fast);
  initModel(plain);
  for (int i = 0; i < 120000; ++i) {
    int32_t c = i % 997 == 0 ? AdaptiveModel<S>::kEndOfStream : skewedSymbol<S>(random);
    if (fast.leafIndex[c] == -1) {
      ASSERT_TRUE(addLeaf(fast, c));
      ASSERT_TRUE(addLeaf(plain, c));
    }
    updateWeights(fast, c);
    plainUpdateWeights(plain, c);
    ASSERT_TRUE(sameModel(fast, plain)) << "update " << i << " symbol " << c;
  }
  EXPECT_TRUE(modelIsConsistent(fast));
}

TEST(FastReaderReference, UpdateWeightsEqualsThePlainUpdate) {
  updatesMatch<64>(21);
  updatesMatch<188>(22);
  // A symbol without a leaf is not counted, and the root is left alone.
  AdaptiveModel<64> m;
  initModel(m);
  const AdaptiveModel<64> before = m;
  updateWeights(m, 7);
  EXPECT_TRUE(sameModel(m, before));
}

// What one walk through a stream records: the symbols, the reader's position after each,
// and the host reads made, with the file position each started at.
struct Decoded {
  std::vector<int32_t> symbols;
  std::vector<int64_t> positions;
  std::vector<int64_t> reads;
};

// Decodes symbols from a model trained on skewed symbols, with literals of 3 to 6 bits after
// escapes and single bits between symbols, through the cursor (fast) or readBit (plain).
template <int32_t S>
Decoded decodeStream(const std::vector<uint8_t>& stream, int32_t bufferSize, bool fast) {
  TestKernel kernel;
  ServedStream served(kernel, stream, bufferSize);
  std::mt19937 random(31);
  AdaptiveModel<S> m;
  initModel(m);
  for (int i = 0; i < 3000; ++i) {
    const int32_t c = skewedSymbol<S>(random);
    if (m.leafIndex[c] == -1) addLeaf(m, c);
    updateWeights(m, c);
  }
  Decoded out;
  for (int i = 0; i < 4000; ++i) {
    const int32_t n = 3 + i % 4;
    int32_t symbol =
        fast ? decodeSymbol(m, served.state, n) : plainDecodeSymbol(m, served.state, n);
    if (symbol == kRefusedSymbol) symbol = -1;
    out.symbols.push_back(symbol);
    if (i % 5 == 0) out.symbols.push_back(readBit(served.state));
    if (i % 7 == 0) {
      out.symbols.push_back(fast ? readBits(served.state, n) : plainReadBits(served.state, n));
    }
    if (symbol >= 0) updateWeights(m, symbol);
    out.positions.push_back(int64_t{served.state.bytePosition} * 256 + served.state.bitMask);
  }
  for (const KernelCall& call : kernel.callsOf(CallKind::Read)) out.reads.push_back(call.arg3);
  return out;
}

// Small buffers put refills inside walks and literals; a stream shorter than what is read
// runs past the end of the file, where stale bytes come round again.
TEST(FastReaderReference, CursorWalksEqualReadBitWalks) {
  std::mt19937 random(41);
  for (int32_t bufferSize : {1, 2, 3, 7, 64}) {
    for (size_t streamBytes : {size_t{5}, size_t{700}, size_t{6000}}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << " stream " << streamBytes);
      std::vector<uint8_t> stream(streamBytes);
      for (uint8_t& b : stream) b = static_cast<uint8_t>(random());
      const Decoded fast64 = decodeStream<64>(stream, bufferSize, true);
      const Decoded plain64 = decodeStream<64>(stream, bufferSize, false);
      EXPECT_EQ(fast64.symbols, plain64.symbols);
      EXPECT_EQ(fast64.positions, plain64.positions);
      EXPECT_EQ(fast64.reads, plain64.reads);
      const Decoded fast188 = decodeStream<188>(stream, bufferSize, true);
      const Decoded plain188 = decodeStream<188>(stream, bufferSize, false);
      EXPECT_EQ(fast188.symbols, plain188.symbols);
      EXPECT_EQ(fast188.positions, plain188.positions);
      EXPECT_EQ(fast188.reads, plain188.reads);
    }
  }
}

}  // namespace
}  // namespace mirl::test
