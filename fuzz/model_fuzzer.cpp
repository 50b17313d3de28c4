// One adaptive model driven by arbitrary sequences of its operations: decode, count, learn a
// symbol, rescale. The tree must stay whole after every step, including the steps a damaged
// stream makes and an encoder never does (counting a symbol the decoder did not just decode,
// learning a symbol the model already holds, leaving a learned literal uncounted, rescaling
// early). A count the model refuses needs a leaf of weight 0 beside the counted node: in a
// sequence that counts every literal as soon as it learns it, as the decoder does, that
// comes only from a symbol learned twice. The model is not used after a refused count, as
// the decoder ends the stream there; it must be left as treeIsSound takes a refused count.
//
// Input: a configuration byte, the number of operation bytes (2 bytes, little-endian), the
// operation bytes, and then the bits that decodes read: the input buffer of the bit reader,
// whose refills find the end of the file, so that past its end the buffer comes round again.
//   configuration  bit 0: the pair model (188 literals) instead of a small one (64);
//                  bits 1-4: literal width of an escape, 0 to 15;
//                  bits 5-6: input buffer of all the bits (at least one byte), or of their
//                  first 1, 4 or 16 bytes;
//                  bit 7: start from a model counted close to its rescale threshold (fresh
//                  models take 36862 counts to reach it, more than an input may make)
//   operation      bits 0-1: 0 decode; 1 count the symbol last decoded (end-of-stream before
//                  the first decode); 2 count the symbol of the next byte (modulo the symbol
//                  count); 3 with bit 2 clear, learn the literal of the next byte (0 to 255,
//                  so also one the model refuses), with bit 2 set, rescale. A count is made
//                  (bits 2-3 + 1) << (2 x bits 4-5) times in a row, 1 to 256 times.
//                  A decode with bit 2 set is the decoder's decode-and-count, checked against
//                  a decode and a count on a copy of the model and the reader: the same
//                  symbol, bits and model. With bit 3 set as well, the pair model decodes a
//                  pair value, the halves of an escape through a small model of its own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"
#include "entropy/counted_walk.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_kernel.h"
#include "fuzz/model_harness.h"

namespace {

using namespace mirl;
using namespace mirl::fuzz;

// Counts per input at most, so that an input runs in well under a millisecond.
constexpr int64_t kCountBudget = 2048;

struct BitState {
  uint8_t* inputBuffer;
  uint8_t bitMask;
  int32_t bytePosition;
  int32_t bufferSize;
  HostFile fileHandle;
};

void checkTree(bool sound) {
  check(sound, "a model's tree is broken (weights out of order, links, leaf index)");
}

// What the load's checks accept at the end of a load a refused count ended must take every
// model a refused count leaves.
void checkRefused(bool accepted) {
  check(accepted, "a refused count left a model the load's checks do not take");
}

template <int32_t S>
bool sameModel(const AdaptiveModel<S>& a, const AdaptiveModel<S>& b) {
  if (a.nodeCount != b.nodeCount) return false;
  if (std::memcmp(a.leafIndex, b.leafIndex, sizeof a.leafIndex) != 0) return false;
  return std::memcmp(a.nodes, b.nodes, sizeof(ModelNode) * static_cast<size_t>(a.nodeCount)) == 0;
}

bool sameReader(const BitState& a, const BitState& b) {
  return a.bitMask == b.bitMask && a.bytePosition == b.bytePosition;
}

struct Decoded {
  int32_t symbol;     // kRefusedSymbol when refused
  bool countRefused;  // refused by a count (the model is left part counted), not an escape
};

// The decoder's decode-and-count of model m (and, for a pair value, of nibble) against a
// decode and a count of copies: the same symbol, or both refused.
template <int32_t S>
Decoded decodeAndCountChecked(AdaptiveModel<S>& m, SmallModel& nibble, BitState& bits,
                              int32_t literalBits, bool pairValue) {
  AdaptiveModel<S> mCopy = m;
  SmallModel nibbleCopy = nibble;
  BitState bitsCopy = bits;
  int32_t symbol;
  int32_t expected;
  if constexpr (S == PairModel::kLiterals) {
    if (pairValue) {
      symbol = decodePairAndCount(m, nibble, bits);
      expected = decodePairValue(mCopy, nibbleCopy, bitsCopy);
    } else {
      symbol = decodeAndCount(m, bits, literalBits);
      expected = decodeSymbol(mCopy, bitsCopy, literalBits);
    }
  } else {
    symbol = decodeAndCount(m, bits, literalBits);
    expected = decodeSymbol(mCopy, bitsCopy, literalBits);
  }
  bool countRefused = false;
  if (expected != kRefusedSymbol && !updateWeights(mCopy, expected)) {
    expected = kRefusedSymbol;
    countRefused = true;
  }
  check(symbol == expected, "decode-and-count gave another symbol than a decode and a count");
  if (symbol == kRefusedSymbol) return {symbol, countRefused};
  check(sameReader(bits, bitsCopy), "decode-and-count took other bits than a decode");
  check(sameModel(m, mCopy) && sameModel(nibble, nibbleCopy),
        "decode-and-count left the model otherwise than a decode and a count");
  return {symbol, false};
}

template <int32_t S>
void run(ByteSource& ops, BitState& bits, int32_t literalBits, bool startNearThreshold) {
  using Model = AdaptiveModel<S>;
  static Model nearThreshold;
  static const bool made = (makeNearThreshold(nearThreshold), true);
  (void)made;
  Model m;
  if (startNearThreshold) {
    m = nearThreshold;
    checkTree(treeIsSound(m));
  } else {
    initModel(m);
  }
  SmallModel nibble;  // the pair model's halves
  initModel(nibble);
  int32_t last = Model::kEndOfStream;
  int64_t budget = kCountBudget;
  // The decoder counts every literal it learns at once, so its leaves weigh 0 only while
  // they are new, or when a symbol was learned twice. Cleared when a learned literal is left
  // uncounted.
  bool asTheDecoder = true;
  int32_t uncounted = -1;  // the literal learned by the step before, until it is counted
  while (!ops.empty()) {
    const uint8_t op = ops.byte();
    const int32_t kind = op & 3;
    int32_t learned = uncounted;
    uncounted = -1;
    if (kind == 0 && (op & 4) != 0) {
      const Decoded d = decodeAndCountChecked(m, nibble, bits, literalBits, (op & 8) != 0);
      // A count refused in the model, or in the small model of the halves (which a decode
      // and a count report as a refused decode, with that model left part counted).
      if (d.countRefused || (d.symbol == kRefusedSymbol && !treeIsSound(nibble))) {
        check(d.countRefused ? hasLeafOfWeight0(m) : hasLeafOfWeight0(nibble),
              "a count was refused in a model without a leaf of weight 0");
        checkRefused(d.countRefused ? treeIsSound(m, RefusedCount::Accepted)
                                    : treeIsSound(nibble, RefusedCount::Accepted));
        return;
      }
      if (d.symbol != kRefusedSymbol) last = d.symbol;
      checkTree(treeIsSound(nibble));
    } else if (kind == 0) {
      const int32_t before = m.nodeCount;
      const int32_t symbol = decodeSymbol(m, bits, literalBits);
      if (symbol == kRefusedSymbol) {
        check(m.nodeCount == before, "a refused escape changed the model");
      } else {
        check(symbol >= 0 && symbol < Model::kSymbols && symbol != Model::kEscape,
              "a decode gave no symbol of the model");
        check(m.leafIndex[symbol] != -1, "a decode gave a symbol without a leaf");
        if (m.nodeCount != before) {
          check(m.nodeCount == before + 2 && symbol < S && m.leafIndex[symbol] == before + 1 &&
                    m.nodes[before + 1].weight == 0,
                "an escape did not learn its literal as the last node, of weight 0");
          uncounted = symbol;
        }
        last = symbol;
      }
    } else if (kind == 3) {
      if ((op & 4) != 0) {
        rescaleModel(m);
      } else {
        const int32_t literal = ops.byte();
        const int32_t before = m.nodeCount;
        const bool added = addLeaf(m, literal);
        check(added == (literal < S && before + 2 <= Model::kCapacity),
              "a leaf was added or refused against its literal and the room left");
        if (added) uncounted = literal;
      }
    } else {
      const int32_t symbol = kind == 1 ? last : ops.byte() % Model::kSymbols;
      if (learned != -1 && (symbol != learned || budget == 0)) asTheDecoder = false;
      learned = -1;
      const int64_t times = int64_t{((op >> 2) & 3) + 1} << (2 * (op >> 4));
      for (int64_t k = 0; k < times && budget > 0; ++k, --budget) {
        // A rescale rebuilds the tree from its leaves and could hide a break; the tree is
        // checked before every one.
        if (m.nodes[0].weight == kRescaleThreshold) checkTree(treeIsSound(m));
        if (!updateWeights(m, symbol)) {
          check(hasLeafOfWeight0(m), "a count was refused in a model without a leaf of weight 0");
          check(!asTheDecoder || hasSecondLeaf(m),
                "a count was refused in a model that learned no symbol twice");
          checkRefused(treeIsSound(m, RefusedCount::Accepted));
          return;
        }
      }
    }
    if (learned != -1) asTheDecoder = false;
    checkTree(treeIsSound(m));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzKernel kernel;
  ByteSource in{data, size};
  const uint8_t config = in.byte();
  const size_t opBytes = in.le16();
  const size_t opStart = in.next;
  const size_t opEnd = opStart + opBytes < size ? opStart + opBytes : size;
  ByteSource ops{data + opStart, opEnd - opStart};
  // The bits are the reader's whole buffer; its refills read from an empty file and leave
  // it as it is.
  kernel.reset(nullptr, 0);
  const size_t streamBytes = size - opEnd;
  const size_t sizes[] = {streamBytes, 1, 4, 16};
  const size_t bufferSize = std::max<size_t>(1, std::min(streamBytes, sizes[(config >> 5) & 3]));
  std::vector<uint8_t> buffer(bufferSize, 0);
  if (streamBytes > 0) std::memcpy(buffer.data(), data + opEnd, std::min(streamBytes, bufferSize));
  BitState bits{buffer.data(), 0, 0, static_cast<int32_t>(bufferSize), 0};
  bits.fileHandle = hkOpen("bits", HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  check(bits.fileHandle != -1, "the bit source did not open");
  startBitReader(bits);
  const int32_t literalBits = (config >> 1) & 15;
  const bool nearThreshold = (config & 0x80) != 0;
  if ((config & 1) != 0) {
    run<188>(ops, bits, literalBits, nearThreshold);
  } else {
    run<64>(ops, bits, literalBits, nearThreshold);
  }
  hkClose(bits.fileHandle);
  kernel.checkNothingHeld();
  return 0;
}
