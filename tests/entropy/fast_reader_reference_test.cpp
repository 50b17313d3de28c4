// The fast entropy paths against the plain versions they replaced: tree walks through the bit
// cursor, and walks from one 64-bit window that count their path on the way down, give the same
// symbols as walks that call readBit once per level, with the host reads at the same moments,
// and leave every model exactly as the plain update does, through additions and rescales.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"
#include "entropy/counted_walk.h"
#include "tests/entropy/plain_coding.h"
#include "tests/entropy/served_stream.h"

namespace mirl::test {
namespace {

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
  AdaptiveModel<S> reference;
  initModel(fast);
  initModel(reference);
  for (int i = 0; i < 120000; ++i) {
    int32_t c = i % 997 == 0 ? AdaptiveModel<S>::kEndOfStream : skewedSymbol<S>(random);
    if (fast.leafIndex[c] == -1) {
      ASSERT_TRUE(addLeaf(fast, c));
      ASSERT_TRUE(addLeaf(reference, c));
    }
    ASSERT_TRUE(updateWeights(fast, c));
    ASSERT_TRUE(plainUpdateWeights(reference, c));
    ASSERT_TRUE(sameModel(fast, reference)) << "update " << i << " symbol " << c;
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

// How a stream is decoded: the plain walk and update; decodeSymbol (the cursor) and then
// updateWeights; decodeAndCount (the window, counting on the way down); decodeAndCount on a
// reader that keeps its place as one number, as a line's own record does.
enum class Way { Plain, Cursor, Fused, Placed };

// The reader fields with the place as one number, taken from a reader record and given back.
struct PlacedReader {
  uint8_t* inputBuffer;
  uint64_t bitPosition;
  int32_t bufferSize;
  HostFile fileHandle;
};

template <class Reader>
PlacedReader placedReader(const Reader& r) {
  return {r.inputBuffer, bitPositionOf(r.bitMask, r.bytePosition), r.bufferSize, r.fileHandle};
}

template <class Reader>
void givePlaceBack(const PlacedReader& p, Reader& r) {
  // Past the buffer only while no bit has been read: the record keeps its mask of 0.
  if (p.bitPosition <= 8 * static_cast<uint64_t>(p.bufferSize)) {
    maskAndPositionOf(p.bitPosition, r.bitMask, r.bytePosition);
  }
}

// What one decode of a stream records: the symbols, the reader's position after each, and the
// host reads made, with the file position each started at.
struct Decoded {
  std::vector<int32_t> symbols;
  std::vector<int64_t> positions;
  std::vector<int64_t> reads;
};

template <int32_t S>
void train(AdaptiveModel<S>& m, uint32_t seed, int count) {
  std::mt19937 random(seed);
  initModel(m);
  for (int i = 0; i < count; ++i) {
    const int32_t c = skewedSymbol<S>(random);
    if (m.leafIndex[c] == -1) addLeaf(m, c);
    updateWeights(m, c);
  }
}

template <int32_t S, class State>
int32_t decodeOne(Way way, AdaptiveModel<S>& m, State& s, int32_t n) {
  switch (way) {
    case Way::Plain:
      return plainDecodeAndCount(m, s, n);
    case Way::Cursor: {
      const int32_t symbol = decodeSymbol(m, s, n);
      if (symbol == kRefusedSymbol || !updateWeights(m, symbol)) return kRefusedSymbol;
      return symbol;
    }
    case Way::Fused:
      return decodeAndCount(m, s, n);
    case Way::Placed: {
      PlacedReader placed = placedReader(s);
      const int32_t symbol = decodeAndCount(m, placed, n);
      givePlaceBack(placed, s);
      return symbol;
    }
  }
  return kRefusedSymbol;
}

// Decodes symbols from a model trained on skewed symbols (or from `start`), counting each,
// with literals of 3 to 6 bits after escapes and single bits and literals between symbols.
// The model as the decode leaves it goes to `end`.
template <int32_t S>
Decoded decodeStream(const std::vector<uint8_t>& stream, int32_t bufferSize, Way way,
                     const AdaptiveModel<S>& start, AdaptiveModel<S>& end) {
  TestKernel kernel;
  ServedStream served(kernel, stream, bufferSize);
  end = start;
  Decoded out;
  for (int i = 0; i < 4000; ++i) {
    const int32_t n = 3 + i % 4;
    const int32_t symbol = decodeOne(way, end, served.state, n);
    out.symbols.push_back(symbol);
    // A refusal ends the stream, as it ends a load.
    if (symbol == kRefusedSymbol) break;
    if (i % 5 == 0) out.symbols.push_back(readBit(served.state));
    if (i % 7 == 0) {
      out.symbols.push_back(way == Way::Plain ? plainReadBits(served.state, n)
                                              : readBits(served.state, n));
    }
    out.positions.push_back(int64_t{served.state.bytePosition} * 256 + served.state.bitMask);
  }
  for (const KernelCall& call : kernel.callsOf(CallKind::Read)) out.reads.push_back(call.arg3);
  return out;
}

template <int32_t S>
void expectSameDecodes(const std::vector<uint8_t>& stream, int32_t bufferSize,
                       const AdaptiveModel<S>& start) {
  AdaptiveModel<S> plainEnd{};
  const Decoded reference = decodeStream<S>(stream, bufferSize, Way::Plain, start, plainEnd);
  for (Way way : {Way::Cursor, Way::Fused, Way::Placed}) {
    SCOPED_TRACE(way == Way::Cursor ? "cursor" : way == Way::Fused ? "fused" : "placed");
    AdaptiveModel<S> end{};
    const Decoded d = decodeStream<S>(stream, bufferSize, way, start, end);
    EXPECT_EQ(d.symbols, reference.symbols);
    EXPECT_EQ(d.positions, reference.positions);
    EXPECT_EQ(d.reads, reference.reads);
    EXPECT_TRUE(sameModel(end, plainEnd));
  }
}

// Buffers below, at and just above the window's eight bytes put refills inside walks and
// literals and windows against the buffer's end; a stream shorter than what is read runs past
// the end of the file, where stale bytes come round again (and the models learn literals they
// hold already).
TEST(FastReaderReference, FastWalksEqualReadBitWalks) {
  std::mt19937 random(41);
  auto small = std::make_unique<AdaptiveModel<64>>();
  auto pair = std::make_unique<AdaptiveModel<188>>();
  train(*small, 31, 3000);
  train(*pair, 32, 3000);
  for (int32_t bufferSize : {1, 2, 3, 7, 8, 9, 13, 64}) {
    for (size_t streamBytes : {size_t{5}, size_t{700}, size_t{6000}}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << " stream " << streamBytes);
      std::vector<uint8_t> stream(streamBytes);
      for (uint8_t& b : stream) b = static_cast<uint8_t>(random());
      expectSameDecodes(stream, bufferSize, *small);
      expectSameDecodes(stream, bufferSize, *pair);
    }
  }
}

// Pair values, with escapes that take both halves from the nibble model: the values, the
// reader's positions and reads, and both models at the end, as the plain decode has them.
TEST(FastReaderReference, PairValuesEqualThePlainDecode) {
  std::mt19937 random(43);
  auto trainedPair = std::make_unique<PairModel>();
  train(*trainedPair, 33, 500);
  SmallModel trainedNibble;
  train(trainedNibble, 34, 200);
  for (int32_t bufferSize : {1, 7, 8, 9, 64}) {
    std::vector<uint8_t> stream(3000);
    for (uint8_t& b : stream) b = static_cast<uint8_t>(random());
    SCOPED_TRACE(testing::Message() << "buffer " << bufferSize);
    // Way 0 the plain decode, 1 the fused one, 2 the fused one on a placed reader.
    auto pairs = std::make_unique<PairModel[]>(3);
    SmallModel nibbles[3];
    Decoded byWay[3];
    for (int way = 0; way < 3; ++way) {
      TestKernel kernel;
      ServedStream served(kernel, stream, bufferSize);
      pairs[way] = *trainedPair;
      nibbles[way] = trainedNibble;
      Decoded& out = byWay[way];
      for (int i = 0; i < 3000; ++i) {
        int32_t value;
        if (way == 0) {
          value = plainDecodePairAndCount(pairs[way], nibbles[way], served.state);
        } else if (way == 1) {
          value = decodePairAndCount(pairs[way], nibbles[way], served.state);
        } else {
          PlacedReader placed = placedReader(served.state);
          value = decodePairAndCount(pairs[way], nibbles[way], placed);
          givePlaceBack(placed, served.state);
        }
        out.symbols.push_back(value);
        out.positions.push_back(int64_t{served.state.bytePosition} * 256 + served.state.bitMask);
        if (value == kRefusedSymbol) break;
      }
      for (const KernelCall& call : kernel.callsOf(CallKind::Read)) out.reads.push_back(call.arg3);
    }
    for (int way = 1; way < 3; ++way) {
      SCOPED_TRACE(way == 1 ? "fused" : "placed");
      EXPECT_EQ(byWay[way].symbols, byWay[0].symbols);
      EXPECT_EQ(byWay[way].positions, byWay[0].positions);
      EXPECT_EQ(byWay[way].reads, byWay[0].reads);
      EXPECT_TRUE(sameModel(pairs[way], pairs[0]));
      EXPECT_TRUE(sameModel(nibbles[way], nibbles[0]));
    }
  }
}

// A tree deeper than the window takes (never one a conforming stream grows, whose weights
// bound the depth far below it): a chain of 70 internal nodes, each with a leaf beside it, so
// that symbol k is k bits 0 and a 1. Walks to the deep leaves go on past the window's 56 bits
// through the cursor, with the same bits and reads as the plain walk, and count nothing; the
// others count their path, which taking back the counts from the leaf up undoes.
TEST(FastReaderReference, WalksDeeperThanTheWindow) {
  constexpr int32_t kLevels = 70;
  auto chain = std::make_unique<AdaptiveModel<188>>();
  initModel(*chain);
  // Node 2k + 1 is the internal node of level k + 1, node 2k + 2 the leaf of symbol k.
  for (int32_t k = 0; k < kLevels; ++k) {
    const int32_t parent = k == 0 ? 0 : 2 * k - 1;
    chain->nodes[2 * k + 1] = {0, parent, 0, 2 * k + 3};
    chain->nodes[2 * k + 2] = {0, parent, 1, k};
    chain->leafIndex[k] = 2 * k + 2;
  }
  chain->nodes[2 * kLevels + 1] = {0, 2 * kLevels - 1, 1, PairModel::kEndOfStream};
  chain->nodes[2 * kLevels + 2] = {0, 2 * kLevels - 1, 1, PairModel::kEscape};
  chain->leafIndex[PairModel::kEndOfStream] = 2 * kLevels + 1;
  chain->leafIndex[PairModel::kEscape] = 2 * kLevels + 2;
  chain->nodeCount = 2 * kLevels + 3;
  // The codes of symbols 0 to 79 in turn: the last ten run past the chain's end.
  std::vector<uint8_t> stream;
  uint32_t acc = 0;
  int bits = 0;
  for (int run = 0; run < 80; ++run) {
    for (int b = 0; b <= run; ++b) {
      acc = (acc << 1) | (b == run ? 1u : 0u);
      if (++bits == 8) {
        stream.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        bits = 0;
      }
    }
  }
  auto walked = std::make_unique<AdaptiveModel<188>>();
  for (int32_t bufferSize : {64, 4096}) {
    SCOPED_TRACE(testing::Message() << "buffer " << bufferSize);
    Decoded byWay[2];
    for (Way way : {Way::Plain, Way::Fused}) {
      TestKernel kernel;
      ServedStream served(kernel, stream, bufferSize);
      Decoded& out = byWay[way == Way::Plain ? 0 : 1];
      *walked = *chain;
      for (int i = 0; i < 80; ++i) {
        if (way == Way::Plain) {
          out.symbols.push_back(plainWalk(*chain, served.state));
        } else {
          CountedWalk walk;
          const uint32_t leaf = walkCounting(*walked, served.state, walk);
          out.symbols.push_back(walked->nodes[leaf].link);
          // The first walk of a stream has no current bit and no window; with the whole
          // stream in one buffer the others have one, and count their path up to its depth.
          if (bufferSize == 4096 && i > 0 && i < kLevels) {
            EXPECT_EQ(walk.depth, i + 1 <= kWindowBits ? i + 1 : -1) << "walk " << i;
          }
          if (walk.depth >= 0) {
            EXPECT_FALSE(sameModel(*walked, *chain));
            uncountUpFrom(*walked, static_cast<int32_t>(leaf));
          }
          EXPECT_TRUE(sameModel(*walked, *chain)) << "walk " << i;
        }
        out.positions.push_back(int64_t{served.state.bytePosition} * 256 + served.state.bitMask);
      }
      for (const KernelCall& call : kernel.callsOf(CallKind::Read)) out.reads.push_back(call.arg3);
    }
    for (int32_t k = 0; k < kLevels; ++k) EXPECT_EQ(byWay[0].symbols[k], k);
    EXPECT_EQ(byWay[1].symbols, byWay[0].symbols);
    EXPECT_EQ(byWay[1].positions, byWay[0].positions);
    EXPECT_EQ(byWay[1].reads, byWay[0].reads);
  }
}

}  // namespace
}  // namespace mirl::test
