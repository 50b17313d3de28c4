// The decoder's fast path through an adaptive model: a walk from the root that takes its bits
// from one 64-bit window and counts on the way down what updateWeights would count on the way
// up, so that a symbol costs one pass over its path. The same symbols, bits and weights as
// decodeSymbol followed by updateWeights (entropy/adaptive_model.h).
#ifndef MIRL_ENTROPY_COUNTED_WALK_H
#define MIRL_ENTROPY_COUNTED_WALK_H

#include <cstdint>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"

namespace mirl {

// What a walk from the root that took its bits from one window counted on its way down: the
// nodes it passed, to its leaf at level `depth`. exchangeAt is the node of the deepest level
// that, counted, weighs more than the node numbered before it (before that one is counted):
// where the climb of updateWeights from that leaf makes its first exchange; null when it
// makes none. depth -1 when the walk counted nothing (a rescale is due, the window was not
// open, or the tree is deeper than the window).
struct CountedWalk {
  int32_t depth;
  ModelNode* exchangeAt;
};

// Takes back the counts of node x and every node above it.
template <int32_t S>
inline void uncountUpFrom(AdaptiveModel<S>& m, int32_t x) {
  for (; x >= 0; x = m.nodes[x].parent) --m.nodes[x].weight;
}

// walkToLeaf, bits from one 64-bit load where the buffer allows (the same bits, the same
// refills), counting on the way down what updateWeights would count on the way up from the
// leaf reached, with no rescale due; returns the leaf's node.
//
// Counting top-down gives the climb's weights, and tells where its first exchange happens: the
// climb compares a node, just counted, with the node numbered before it, which is either the
// node's parent, not yet counted, or no node of the path (the others have lower numbers
// still). So each level is compared before its parent is counted. Above the first exchange
// the climb goes its own way: the caller takes those counts back (see countFromExchange).
// No path is kept: what is taken back is found through the parent links.
template <int32_t S, class State>
[[gnu::always_inline]] inline uint32_t walkCounting(AdaptiveModel<S>& m, State& s,
                                                    CountedWalk& walk) {
  ModelNode* const nodes = m.nodes;
  BitWindow w;
  if (nodes[0].weight != kRescaleThreshold && openWindow(s, w)) [[likely]] {
    uint64_t bits = w.bits;
    uint32_t d = 0;
    ModelNode* exchangeAt = nullptr;
    ModelNode* x = nodes;
    do {
      if (d == kWindowBits) [[unlikely]] {
        // Deeper than the window: nothing counted, the rest through the cursor.
        uncountUpFrom(m, x->parent);
        closeWindow(w, d, s);
        walk.depth = -1;
        uint32_t i = static_cast<uint32_t>(x - nodes);
        BitCursor c = openCursor(s);
        while (nodes[i].isLeaf == 0) i = static_cast<uint32_t>(nodes[i].link) + cursorBit(c, s);
        closeCursor(c, s);
        return i;
      }
      ModelNode* const parent = x;
      x = nodes + (static_cast<uint32_t>(x->link) + static_cast<uint32_t>(bits >> 63));
      bits <<= 1;
      ++d;
      // x[-1] weighs less than x counted (weights stay far below 2^32).
      exchangeAt = x[-1].weight <= x->weight ? x : exchangeAt;
      ++parent->weight;
    } while (x->isLeaf == 0);
    ++x->weight;
    closeWindow(w, d, s);
    walk.depth = static_cast<int32_t>(d);
    walk.exchangeAt = exchangeAt;
    return static_cast<uint32_t>(x - nodes);
  }
  walk.depth = -1;
  uint32_t i = 0;
  BitCursor c = openCursor(s);
  while (nodes[i].isLeaf == 0) i = static_cast<uint32_t>(nodes[i].link) + cursorBit(c, s);
  closeCursor(c, s);
  return i;
}

// The rest of updateWeights after a counted walk whose climb makes an exchange: the counts
// above its level are taken back, and the climb goes on from there as countUpFrom does.
template <int32_t S>
[[gnu::noinline]] bool countFromExchange(AdaptiveModel<S>& m, const CountedWalk& walk) {
  const int32_t x = static_cast<int32_t>(walk.exchangeAt - m.nodes);
  uncountUpFrom(m, m.nodes[x].parent);
  const int32_t y = blockLeader(m, x, m.nodes[x].weight);
  if (y < 0) return false;
  exchangeNodes(m, x, y);
  return countUpFrom(m, m.nodes[y].parent);
}

// Whether a counted walk to `leaf` counted what updateWeights(symbol) counts: it counted, and
// leafIndex names that leaf for its symbol (not so for a symbol learned twice).
template <int32_t S>
[[gnu::always_inline]] inline bool walkCountedSymbol(const AdaptiveModel<S>& m,
                                                     const CountedWalk& walk, uint32_t leaf,
                                                     int32_t symbol) {
  return walk.depth >= 0 && m.leafIndex[symbol] == static_cast<int32_t>(leaf);
}

// decodeSymbol followed by updateWeights of the symbol it returns: the same symbol, bits and
// model. kRefusedSymbol where decodeSymbol refuses (nothing counted) or updateWeights does.
template <int32_t S, class State>
[[gnu::always_inline]] inline int32_t decodeAndCount(AdaptiveModel<S>& m, State& s, int32_t n) {
  CountedWalk walk;
  const uint32_t leaf = walkCounting(m, s, walk);
  const int32_t symbol = m.nodes[leaf].link;
  if (symbol != AdaptiveModel<S>::kEscape && walkCountedSymbol(m, walk, leaf, symbol)) [[likely]] {
    if (walk.exchangeAt == nullptr) [[likely]]
      return symbol;
    return countFromExchange(m, walk) ? symbol : kRefusedSymbol;
  }
  // The escape is not counted, nor a leaf that leafIndex does not name.
  if (walk.depth >= 0) uncountUpFrom(m, static_cast<int32_t>(leaf));
  if (symbol == AdaptiveModel<S>::kEscape) {
    const int32_t literal = readBits(s, n);
    if (!addLeaf(m, literal) || !updateWeights(m, literal)) return kRefusedSymbol;
    return literal;
  }
  return updateWeights(m, symbol) ? symbol : kRefusedSymbol;
}

// decodePairValue followed by updateWeights of the pair model with the value it returns;
// kRefusedSymbol where either refuses.
template <class State>
[[gnu::always_inline]] inline int32_t decodePairAndCount(PairModel& pair, SmallModel& nibble,
                                                         State& s) {
  CountedWalk walk;
  const uint32_t leaf = walkCounting(pair, s, walk);
  const int32_t symbol = pair.nodes[leaf].link;
  if (symbol != PairModel::kEscape && walkCountedSymbol(pair, walk, leaf, symbol)) [[likely]] {
    if (walk.exchangeAt == nullptr) [[likely]]
      return symbol;
    return countFromExchange(pair, walk) ? symbol : kRefusedSymbol;
  }
  if (walk.depth >= 0) uncountUpFrom(pair, static_cast<int32_t>(leaf));
  if (symbol == PairModel::kEscape) {
    const int32_t high = decodeAndCount(nibble, s, 4);
    if (high == kRefusedSymbol) return kRefusedSymbol;
    const int32_t low = decodeAndCount(nibble, s, 4);
    if (low == kRefusedSymbol) return kRefusedSymbol;
    if (high == SmallModel::kEndOfStream || low == SmallModel::kEndOfStream) {
      return kRefusedSymbol;
    }
    const int32_t value = 16 * high + low;
    if (!addLeaf(pair, value) || !updateWeights(pair, value)) return kRefusedSymbol;
    return value;
  }
  return updateWeights(pair, symbol) ? symbol : kRefusedSymbol;
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_COUNTED_WALK_H
