// Looking into adaptive models in tests: a symbol's code as text, the node table as rows that
// compare and print, and a byte image of a whole record to show that an operation wrote
// nothing.
#ifndef MIRL_TESTS_ENTROPY_MODEL_VIEW_H
#define MIRL_TESTS_ENTROPY_MODEL_VIEW_H

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "entropy/adaptive_model.h"

namespace mirl::test {

// One node as {weight, parent, kind, link}.
struct NodeRow {
  uint32_t weight;
  int32_t parent;
  bool leaf;
  int32_t link;
  bool operator==(const NodeRow&) const = default;
};

inline void PrintTo(const NodeRow& r, std::ostream* os) {
  *os << "{" << r.weight << ", " << r.parent << ", " << (r.leaf ? "leaf" : "internal") << ", "
      << r.link << "}";
}

inline constexpr bool kLeaf = true;
inline constexpr bool kInternal = false;

template <int32_t S>
std::vector<NodeRow> nodeTable(const AdaptiveModel<S>& m) {
  std::vector<NodeRow> rows;
  for (int32_t x = 0; x < m.nodeCount; ++x) {
    const ModelNode& n = m.nodes[x];
    rows.push_back({n.weight, n.parent, n.isLeaf != 0, n.link});
  }
  return rows;
}

// The bits of the path from the root to the leaf that leafIndex names for the symbol; "-"
// when the symbol has no leaf.
template <int32_t S>
std::string codeOf(const AdaptiveModel<S>& m, int32_t symbol) {
  int32_t x = m.leafIndex[symbol];
  if (x == -1) return "-";
  std::string code;
  while (m.nodes[x].parent != -1) {
    const int32_t parent = m.nodes[x].parent;
    code.insert(code.begin(), x == m.nodes[parent].link ? '0' : '1');
    x = parent;
  }
  return code;
}

// Learns a symbol as a decoded escape does (a new leaf, then its first count) and counts it
// `times` in all.
template <int32_t S>
void learn(AdaptiveModel<S>& m, int32_t symbol, uint32_t times = 1) {
  addLeaf(m, symbol);
  for (uint32_t k = 0; k < times; ++k) updateWeights(m, symbol);
}

template <class T>
std::vector<uint8_t> bytesOf(const T& record) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &record, sizeof(T));
  return out;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_ENTROPY_MODEL_VIEW_H
