// The entropy layer as the plainest code does it, for checking the fast paths against: walks
// that call readBit once per level, literals bit by bit, and the weight update that finds
// every node to count through the parent links. Shared by the reference tests and by the
// benchmark's corpus check.
#ifndef MIRL_TESTS_ENTROPY_PLAIN_CODING_H
#define MIRL_TESTS_ENTROPY_PLAIN_CODING_H

#include <cstdint>
#include <cstring>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"

namespace mirl {

template <class State>
int32_t plainReadBits(State& s, int32_t n) {
  uint32_t value = 0;
  for (int32_t i = 0; i < n; ++i) value = (value << 1) | static_cast<uint32_t>(readBit(s));
  return static_cast<int32_t>(value);
}

template <int32_t S, class State>
int32_t plainWalk(const AdaptiveModel<S>& m, State& s) {
  int32_t x = 0;
  while (m.nodes[x].isLeaf == 0) x = m.nodes[x].link + readBit(s);
  return m.nodes[x].link;
}

template <int32_t S, class State>
int32_t plainDecodeSymbol(AdaptiveModel<S>& m, State& s, int32_t n) {
  const int32_t symbol = plainWalk(m, s);
  if (symbol != AdaptiveModel<S>::kEscape) return symbol;
  const int32_t literal = plainReadBits(s, n);
  return addLeaf(m, literal) ? literal : kRefusedSymbol;
}

// False, as updateWeights, where the node's block leader is one of its own ancestors.
template <int32_t S>
bool plainUpdateWeights(AdaptiveModel<S>& m, int32_t c) {
  if (m.nodes[0].weight == kRescaleThreshold) rescaleModel(m);
  int32_t x = m.leafIndex[c];
  while (x != -1) {
    const uint32_t w = ++m.nodes[x].weight;
    int32_t y = x;
    while (y > 0 && m.nodes[y - 1].weight < w) --y;
    if (y != x) {
      for (int32_t a = m.nodes[x].parent; a != -1; a = m.nodes[a].parent) {
        if (a == y) return false;
      }
      exchangeNodes(m, x, y);
      x = y;
    }
    x = m.nodes[x].parent;
  }
  return true;
}

// decodeSymbol and then updateWeights of what it returned; kRefusedSymbol where either refuses.
template <int32_t S, class State>
int32_t plainDecodeAndCount(AdaptiveModel<S>& m, State& s, int32_t n) {
  const int32_t symbol = plainDecodeSymbol(m, s, n);
  if (symbol == kRefusedSymbol || !plainUpdateWeights(m, symbol)) return kRefusedSymbol;
  return symbol;
}

// decodePairValue and then the pair model's update; kRefusedSymbol where either refuses.
template <class State>
int32_t plainDecodePairAndCount(PairModel& pair, SmallModel& nibble, State& s) {
  int32_t value = plainWalk(pair, s);
  if (value == PairModel::kEscape) {
    const int32_t high = plainDecodeAndCount(nibble, s, 4);
    if (high == kRefusedSymbol) return kRefusedSymbol;
    const int32_t low = plainDecodeAndCount(nibble, s, 4);
    if (low == kRefusedSymbol) return kRefusedSymbol;
    if (high == SmallModel::kEndOfStream || low == SmallModel::kEndOfStream) {
      return kRefusedSymbol;
    }
    value = 16 * high + low;
    if (!addLeaf(pair, value)) return kRefusedSymbol;
  }
  return plainUpdateWeights(pair, value) ? value : kRefusedSymbol;
}

// The two records hold the same tree: node count, leaf index and every node in use.
template <int32_t S>
bool sameModel(const AdaptiveModel<S>& a, const AdaptiveModel<S>& b) {
  if (a.nodeCount != b.nodeCount) return false;
  if (std::memcmp(a.leafIndex, b.leafIndex, sizeof a.leafIndex) != 0) return false;
  if (a.nodeCount < 0 || a.nodeCount > AdaptiveModel<S>::kCapacity) return false;
  return std::memcmp(a.nodes, b.nodes, sizeof(ModelNode) * static_cast<size_t>(a.nodeCount)) == 0;
}

}  // namespace mirl

#endif  // MIRL_TESTS_ENTROPY_PLAIN_CODING_H
