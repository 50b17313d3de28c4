// The tree invariants of an adaptive model as the fuzz targets check them, and a model
// counted close to its rescale threshold to start from.
#ifndef MIRL_FUZZ_MODEL_HARNESS_H
#define MIRL_FUZZ_MODEL_HARNESS_H

#include <cstdint>

#include "entropy/adaptive_model.h"

// The checks walk every node after every step; traced by the fuzzing engine and the address
// checks they would cost more than the steps they check, and add nothing to steer it. They
// test every index against the node count before they use it.
#if defined(__clang__)
#define MIRL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage", "address")))
#else
#define MIRL_FUZZ_UNTRACED
#endif

namespace mirl::fuzz {

// Whether treeIsSound takes the state a refused count leaves (see blockLeader and
// updateWeights): the walk up stopped at a node x that, just counted, weighs more than node
// x - 1, and whose block leader is one of its own ancestors. The tree is then whole, with x
// and the nodes below it on the counted path counted and nothing above x: node x - 1 is the
// one node that weighs less than the node after it, and the parent of x the one node whose
// children weigh one more than it does. The decoder ends the stream at such a count, so this
// is a state of the end of a load, of one model at most.
enum class RefusedCount { Rejected, Accepted };

// The tree invariants of a model, allowing what a damaged stream may legitimately cause: a
// symbol escaped again gets a second leaf, and leafIndex names one of its leaves; with
// RefusedCount::Accepted, also a count refused as above.
template <int32_t S>
MIRL_FUZZ_UNTRACED bool treeIsSound(const AdaptiveModel<S>& m,
                                    RefusedCount refused = RefusedCount::Rejected) {
  using Model = AdaptiveModel<S>;
  const int32_t count = m.nodeCount;
  if (count < 3 || count > Model::kCapacity || count % 2 == 0) return false;
  const ModelNode& root = m.nodes[0];
  if (root.isLeaf != 0 || root.parent != -1 || root.weight > kRescaleThreshold) return false;
  const bool acceptRefused = refused == RefusedCount::Accepted;
  int32_t stoppedAt = -1;    // the node a refused count stopped at
  int32_t shortParent = -1;  // the node whose children weigh one more than it does
  int32_t leaves = 0;
  for (int32_t x = 0; x < count; ++x) {
    const ModelNode& n = m.nodes[x];
    if (x > 0) {
      if (m.nodes[x - 1].weight < n.weight) {  // weights out of order
        if (!acceptRefused || stoppedAt != -1) return false;
        stoppedAt = x;
      }
      const int32_t p = n.parent;
      if (p < 0 || p >= x || m.nodes[p].isLeaf != 0) return false;
      if (m.nodes[p].link != x && m.nodes[p].link + 1 != x) return false;
    }
    if (n.isLeaf == 1) {
      if (n.link < 0 || n.link >= Model::kSymbols) return false;
      const int32_t indexed = m.leafIndex[n.link];
      if (indexed < 0 || indexed >= count || m.nodes[indexed].isLeaf != 1 ||
          m.nodes[indexed].link != n.link) {
        return false;
      }
      ++leaves;
    } else if (n.isLeaf == 0) {
      if (n.link <= x || n.link + 1 >= count) return false;
      if (m.nodes[n.link].parent != x || m.nodes[n.link + 1].parent != x) return false;
      const uint32_t children = m.nodes[n.link].weight + m.nodes[n.link + 1].weight;
      if (children != n.weight) {
        if (!acceptRefused || shortParent != -1 || children != n.weight + 1) return false;
        shortParent = x;
      }
    } else {
      return false;
    }
  }
  if (2 * leaves - 1 != count) return false;
  for (int32_t c = 0; c < Model::kSymbols; ++c) {
    const int32_t x = m.leafIndex[c];
    if (x == -1) continue;
    if (x < 0 || x >= count || m.nodes[x].isLeaf != 1 || m.nodes[x].link != c) return false;
  }
  if (m.leafIndex[Model::kEndOfStream] == -1 || m.leafIndex[Model::kEscape] == -1) return false;
  // Either both marks of a refused count or neither. With a block leader among its ancestors
  // the parent of the stopping node weighs less than that node, so it is the one node whose
  // children weigh more than it does. The links are whole by now: the walk up ends at the
  // root.
  if (stoppedAt == -1) return shortParent == -1;
  return blockLeader(m, stoppedAt, m.nodes[stoppedAt].weight) < 0;
}

// True when some leaf is not the one leafIndex names for its symbol: the symbol was learned
// twice.
template <int32_t S>
MIRL_FUZZ_UNTRACED bool hasSecondLeaf(const AdaptiveModel<S>& m) {
  for (int32_t x = 0; x < m.nodeCount; ++x) {
    const ModelNode& n = m.nodes[x];
    if (n.isLeaf != 0 && m.leafIndex[n.link] != x) return true;
  }
  return false;
}

template <int32_t S>
MIRL_FUZZ_UNTRACED bool hasLeafOfWeight0(const AdaptiveModel<S>& m) {
  for (int32_t x = 0; x < m.nodeCount; ++x) {
    if (m.nodes[x].isLeaf != 0 && m.nodes[x].weight == 0) return true;
  }
  return false;
}

// Root weight of the model nearThresholdModel makes: a few counts short of the rescale.
inline constexpr uint32_t kNearThresholdWeight = kRescaleThreshold - 40;

// Makes m a model as a page leaves it after some 36800 symbols: literals 0 to 15 (small
// model) or 0 to 47 (pair model) learned at their first occurrence and counted with a skewed
// spread, with the end-of-stream symbol among them, up to a root weight of
// kNearThresholdWeight.
template <int32_t S>
MIRL_FUZZ_UNTRACED void makeNearThreshold(AdaptiveModel<S>& m) {
  constexpr uint32_t kLiterals = S == 64 ? 16 : 48;
  initModel(m);
  uint32_t seed = 2024;
  while (m.nodes[0].weight < kNearThresholdWeight) {
    seed = seed * 1103515245 + 12345;
    const uint32_t r = (seed >> 16) % 1000;
    const int32_t c = r == 0    ? S
                      : r < 600 ? static_cast<int32_t>(r % 4)
                                : static_cast<int32_t>(r % kLiterals);
    if (m.leafIndex[c] == -1) addLeaf(m, c);
    updateWeights(m, c);
  }
}

}  // namespace mirl::fuzz

#endif  // MIRL_FUZZ_MODEL_HARNESS_H
