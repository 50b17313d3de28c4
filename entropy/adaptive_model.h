// Adaptive Huffman model (FGK): a code tree that starts knowing only end-of-stream and
// escape, learns each literal symbol the first time it occurs (escape, then the literal),
// and counts every symbol on its path to the root, exchanging nodes so that weights never
// increase with the node number. When the root weight has reached 0x9000 the next update
// first halves every weight and rebuilds the tree.
//
// Decoder and encoder stay in step only if every decode (or encode) is followed at once by
// updateWeights on the same model with the same symbol.
//
// This file holds the model's rules and its plain decode; the decoder's fast walk that counts
// on the way down is entropy/counted_walk.h, the encoder's side entropy/model_encoding.h.
#ifndef MIRL_ENTROPY_ADAPTIVE_MODEL_H
#define MIRL_ENTROPY_ADAPTIVE_MODEL_H

#include <cstdint>
#include <cstring>

#include "entropy/bit_reader.h"

namespace mirl {

struct ModelNode {
  uint32_t weight;  // leaf: count of its symbol; internal: sum of its two children
  int32_t parent;   // -1 for the root
  int32_t isLeaf;   // 1 for a leaf
  int32_t link;     // leaf: its symbol; internal: its bit-0 child (the bit-1 child is link + 1)
};

// S literal symbols 0..S-1, end-of-stream S, escape S+1.
template <int32_t S>
struct AdaptiveModel {
  static constexpr int32_t kLiterals = S;
  static constexpr int32_t kEndOfStream = S;
  static constexpr int32_t kEscape = S + 1;
  static constexpr int32_t kSymbols = S + 2;
  static constexpr int32_t kCapacity = 2 * kSymbols - 1;

  int32_t leafIndex[kSymbols];  // node of each symbol's leaf, -1 while not in the tree
  int32_t nodeCount;            // nodes 0..nodeCount-1 form the tree, node 0 the root
  ModelNode nodes[kCapacity];
};

using SmallModel = AdaptiveModel<64>;  // 66 leaves, 131 nodes
using PairModel = AdaptiveModel<188>;  // 190 leaves, 379 nodes

inline constexpr uint32_t kRescaleThreshold = 0x9000;

// What decodeSymbol and decodePairValue return when the stream asks for a leaf the record
// cannot hold (a literal that is not a literal symbol, or no room left). The caller ends the
// stream there, as a terminator would.
inline constexpr int32_t kRefusedSymbol = -1;

template <int32_t S>
void initModel(AdaptiveModel<S>& m) {
  for (int32_t s = 0; s < S; ++s) m.leafIndex[s] = -1;
  m.leafIndex[S] = 1;
  m.leafIndex[S + 1] = 2;
  m.nodeCount = 3;
  m.nodes[0] = {2, -1, 0, 1};
  m.nodes[1] = {1, 0, 1, S};
  m.nodes[2] = {1, 0, 1, S + 1};
}

// Adds a leaf of weight 0 for literal c: the lightest leaf (the last node) moves down to
// become the bit-0 child of its old node, and c is its bit-1 sibling. Returns false, and
// changes nothing, when c is not a literal symbol, two nodes are not free, or the last node
// is not a leaf (a tree that is no longer whole: splitting it would write a node number
// into leafIndex).
template <int32_t S>
bool addLeaf(AdaptiveModel<S>& m, int32_t c) {
  const int32_t n = m.nodeCount;
  if (c < 0 || c >= S || n + 2 > AdaptiveModel<S>::kCapacity) return false;
  ModelNode& old = m.nodes[n - 1];
  if (old.isLeaf == 0) return false;
  m.nodeCount = n + 2;
  m.nodes[n] = {old.weight, n - 1, old.isLeaf, old.link};
  m.leafIndex[old.link] = n;
  old.isLeaf = 0;
  old.link = n;
  m.nodes[n + 1] = {0, n - 1, 1, c};
  m.leafIndex[c] = n + 1;
  return true;
}

// Exchanges nodes i and j with the subtrees below them; parent fields stay with the numbers.
template <int32_t S>
void exchangeNodes(AdaptiveModel<S>& m, int32_t i, int32_t j) {
  auto pointChildrenAt = [&m](int32_t node, int32_t target) {
    const ModelNode& n = m.nodes[node];
    if (n.isLeaf != 0) {
      m.leafIndex[n.link] = target;
    } else {
      m.nodes[n.link].parent = target;
      m.nodes[n.link + 1].parent = target;
    }
  };
  pointChildrenAt(i, j);
  pointChildrenAt(j, i);
  ModelNode& a = m.nodes[i];
  ModelNode& b = m.nodes[j];
  ModelNode t = a;
  a.weight = b.weight;
  a.isLeaf = b.isLeaf;
  a.link = b.link;
  b.weight = t.weight;
  b.isLeaf = t.isLeaf;
  b.link = t.link;
}

// Halves every weight (rounding up) and rebuilds the Huffman tree of the halved leaf
// weights. Ties go to the new internal node: it is placed after every node of greater
// weight and ahead of the first node of equal or smaller weight.
template <int32_t S>
void rescaleModel(AdaptiveModel<S>& m) {
  const int32_t count = m.nodeCount;
  // 1. Collect the leaves at the end, keeping their order, with halved weights.
  int32_t fill = count - 1;
  for (int32_t x = count - 1; x >= 0; --x) {
    if (m.nodes[x].isLeaf != 0) {
      m.nodes[fill] = m.nodes[x];
      m.nodes[fill].weight = (m.nodes[fill].weight + 1) / 2;
      --fill;
    }
  }
  // 2. Join the two lightest unjoined nodes (i, i + 1) into an internal node for each j.
  int32_t i = count - 2;
  for (int32_t j = fill; j >= 0; --j, i -= 2) {
    const uint32_t sum = m.nodes[i].weight + m.nodes[i + 1].weight;
    int32_t k = j + 1;
    while (m.nodes[k].weight > sum) ++k;
    --k;
    if (k > j) std::memmove(&m.nodes[j], &m.nodes[j + 1], sizeof(ModelNode) * (k - j));
    m.nodes[k].weight = sum;
    m.nodes[k].isLeaf = 0;
    m.nodes[k].link = i;
  }
  // 3. Relink from high numbers to low; the root keeps parent -1.
  for (int32_t x = count - 1; x >= 0; --x) {
    const ModelNode& n = m.nodes[x];
    if (n.isLeaf != 0) {
      m.leafIndex[n.link] = x;
    } else {
      m.nodes[n.link].parent = x;
      m.nodes[n.link + 1].parent = x;
    }
  }
}

// True when node a is an ancestor of node x. Parents have lower numbers than their children.
template <int32_t S>
bool isAncestor(const AdaptiveModel<S>& m, int32_t a, int32_t x) {
  int32_t p = m.nodes[x].parent;
  while (p > a) p = m.nodes[p].parent;
  return p == a;
}

// The first node of the block of nodes that weigh less than w, ending with node x - 1: the
// number node x, just counted to w, trades places with. -1 when that node is one of x's own
// ancestors, which no exchange can move x past: that needs a weight-0 subtree beside the
// node, which only a stream that learns a symbol twice makes (the second leaf is never
// counted once a rescale has pointed the symbol back at the first).
template <int32_t S>
inline int32_t blockLeader(const AdaptiveModel<S>& m, int32_t x, uint32_t w) {
  int32_t y = x - 1;
  while (y > 0 && m.nodes[y - 1].weight < w) --y;
  // Only a parent inside the block can make the leader an ancestor.
  if (m.nodes[x].parent >= y && isAncestor(m, y, x)) [[unlikely]] {
    return -1;
  }
  return y;
}

// Counts node x and every node above it, up to the root. Below the root: count, and move to
// the front of the block of nodes that had the same (old) weight. Mostly the node before
// already weighs as much and nothing moves. False, as updateWeights.
template <int32_t S>
bool countUpFrom(AdaptiveModel<S>& m, int32_t x) {
  ModelNode* nodes = m.nodes;
  while (x > 0) {
    const uint32_t w = ++nodes[x].weight;
    if (nodes[x - 1].weight < w) [[unlikely]] {
      const int32_t y = blockLeader(m, x, w);
      if (y < 0) return false;
      exchangeNodes(m, x, y);
      x = y;
    }
    x = nodes[x].parent;
  }
  // The root, reached unless the symbol has no leaf or the walk up ended with an exchange
  // that moved a node to the root's number.
  if (x == 0) ++nodes[0].weight;
  return true;
}

// Counts one occurrence of symbol c. The rescale test is for equality and comes before
// anything is counted; a symbol without a leaf is not counted.
//
// Returns false when counting would break the tree: the block leader a node must trade
// places with is one of its own ancestors (see blockLeader). The model is then left part
// counted and must not be used again: the caller ends the stream there.
template <int32_t S>
bool updateWeights(AdaptiveModel<S>& m, int32_t c) {
  if (m.nodes[0].weight == kRescaleThreshold) rescaleModel(m);
  return countUpFrom(m, m.leafIndex[c]);
}

// Walks the tree from the root to a leaf, one bit per level, and returns its symbol.
template <int32_t S, class State>
inline int32_t walkToLeaf(const AdaptiveModel<S>& m, State& s) {
  BitCursor c = openCursor(s);
  // An unsigned index: the node's address follows from the loaded link without a sign
  // extension on the chain of dependent loads (an internal node's link is never negative).
  uint32_t x = 0;
  while (m.nodes[x].isLeaf == 0) x = static_cast<uint32_t>(m.nodes[x].link) + cursorBit(c, s);
  closeCursor(c, s);
  return m.nodes[x].link;
}

// Decodes one symbol; an escape is followed by an n-bit literal, which is learned. Changes
// no weight: the caller updates next.
template <int32_t S, class State>
inline int32_t decodeSymbol(AdaptiveModel<S>& m, State& s, int32_t n) {
  int32_t symbol = walkToLeaf(m, s);
  if (symbol != AdaptiveModel<S>::kEscape) return symbol;
  int32_t literal = readBits(s, n);
  return addLeaf(m, literal) ? literal : kRefusedSymbol;
}

// The pair model's decode: an escape is followed by the high and then the low half of the
// value, each a symbol of the nibble model (decoded and counted there). The value is learned
// by the pair model but not counted: the caller updates next.
template <class State>
int32_t decodePairValue(PairModel& pair, SmallModel& nibble, State& s) {
  int32_t symbol = walkToLeaf(pair, s);
  if (symbol != PairModel::kEscape) return symbol;
  int32_t high = decodeSymbol(nibble, s, 4);
  if (high == kRefusedSymbol || !updateWeights(nibble, high)) return kRefusedSymbol;
  int32_t low = decodeSymbol(nibble, s, 4);
  if (low == kRefusedSymbol || !updateWeights(nibble, low)) return kRefusedSymbol;
  // An end-of-stream symbol is no half: as the low half it would still form a value the pair
  // model could hold (64 to 176 after a high half of 0 to 7), but no encoder writes one.
  if (high == SmallModel::kEndOfStream || low == SmallModel::kEndOfStream) return kRefusedSymbol;
  int32_t value = 16 * high + low;
  return addLeaf(pair, value) ? value : kRefusedSymbol;
}

// True when the model's invariants hold: weights non-increasing along the numbering; every
// internal node's children are the neighbours link and link + 1 after it, with that parent,
// and weigh its weight together; every node but the root is a child of its parent; every
// leaf is the one leafIndex names for its symbol, and leafIndex names nothing else; the
// root is internal with parent -1 and weight at most 0x9000. (A model that learned one
// symbol twice, which a conforming stream never makes, fails the leafIndex test.)
template <int32_t S>
bool modelIsConsistent(const AdaptiveModel<S>& m) {
  const int32_t count = m.nodeCount;
  if (count < 3 || count > AdaptiveModel<S>::kCapacity || count % 2 == 0) return false;
  if (m.nodes[0].isLeaf != 0 || m.nodes[0].parent != -1) return false;
  if (m.nodes[0].weight > kRescaleThreshold) return false;
  for (int32_t x = 0; x < count; ++x) {
    const ModelNode& n = m.nodes[x];
    if (x > 0 && m.nodes[x - 1].weight < n.weight) return false;
    if (x > 0) {
      const int32_t p = n.parent;
      if (p < 0 || p >= x || m.nodes[p].isLeaf != 0) return false;
      if (m.nodes[p].link != x && m.nodes[p].link + 1 != x) return false;
    }
    if (n.isLeaf != 0) {
      if (n.isLeaf != 1 || n.link < 0 || n.link >= AdaptiveModel<S>::kSymbols) return false;
      if (m.leafIndex[n.link] != x) return false;
    } else {
      if (n.link <= x || n.link + 1 >= count) return false;
      if (m.nodes[n.link].parent != x || m.nodes[n.link + 1].parent != x) return false;
      if (m.nodes[n.link].weight + m.nodes[n.link + 1].weight != n.weight) return false;
    }
  }
  for (int32_t s = 0; s < AdaptiveModel<S>::kSymbols; ++s) {
    int32_t x = m.leafIndex[s];
    if (x == -1) continue;
    if (x < 0 || x >= count || m.nodes[x].isLeaf == 0 || m.nodes[x].link != s) return false;
  }
  return true;
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_ADAPTIVE_MODEL_H
