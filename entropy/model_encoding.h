// The encoder's side of the adaptive model: the same tree, walked from a symbol to the root and
// emitted root first. After each encode the caller updates the model exactly as the decoder
// does (updateWeights in entropy/adaptive_model.h), so that both stay in step.
#ifndef MIRL_ENTROPY_MODEL_ENCODING_H
#define MIRL_ENTROPY_MODEL_ENCODING_H

#include <cstdint>

#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"

namespace mirl {

// Emits the code of the leaf at node x: the path from the root to it.
template <int32_t S>
void writeLeafPath(const AdaptiveModel<S>& m, BitWriter& w, int32_t x) {
  uint8_t bits[AdaptiveModel<S>::kCapacity];
  int32_t depth = 0;
  while (m.nodes[x].parent != -1) {
    int32_t parent = m.nodes[x].parent;
    bits[depth++] = static_cast<uint8_t>(x - m.nodes[parent].link);
    x = parent;
  }
  while (depth > 0) writeBit(w, bits[--depth]);
}

// The length in bits of symbol c's code, the depth of its leaf; -1 while c has no leaf.
template <int32_t S>
int32_t codeLength(const AdaptiveModel<S>& m, int32_t c) {
  int32_t x = m.leafIndex[c];
  if (x == -1) return -1;
  int32_t depth = 0;
  while (m.nodes[x].parent != -1) {
    x = m.nodes[x].parent;
    ++depth;
  }
  return depth;
}

// The encoder's decodeSymbol: the code of symbol c or, for a symbol not yet learned, the
// escape code, the n-bit literal, and the new leaf. Returns false, writing nothing, if c
// cannot be sent: the escape itself (the decoder would read a literal after its code), or a
// literal that is not a literal symbol or does not fit in n bits. The caller updates next,
// as the decoder does.
template <int32_t S>
bool encodeSymbol(AdaptiveModel<S>& m, BitWriter& w, int32_t c, int32_t n) {
  if (c < 0 || c == AdaptiveModel<S>::kEscape || c >= AdaptiveModel<S>::kSymbols) return false;
  if (m.leafIndex[c] != -1) {
    writeLeafPath(m, w, m.leafIndex[c]);
    return true;
  }
  if (c >= S || n < 0 || (n < 31 && c >= (int32_t{1} << n))) return false;
  writeLeafPath(m, w, m.leafIndex[AdaptiveModel<S>::kEscape]);
  writeBits(w, static_cast<uint32_t>(c), n);
  return addLeaf(m, c);
}

// The encoder's decodePairValue: a learned value's code, or the escape and the two halves
// through the nibble model (each counted there). Returns false, writing nothing, for the
// escape itself or a value that is neither learned nor a literal symbol. The caller updates
// the pair model next.
inline bool encodePairValue(PairModel& pair, SmallModel& nibble, BitWriter& w, int32_t value) {
  if (value < 0 || value == PairModel::kEscape || value >= PairModel::kSymbols) return false;
  if (pair.leafIndex[value] != -1) {
    writeLeafPath(pair, w, pair.leafIndex[value]);
    return true;
  }
  if (value >= PairModel::kLiterals) return false;
  writeLeafPath(pair, w, pair.leafIndex[PairModel::kEscape]);
  const int32_t high = value / 16;
  const int32_t low = value % 16;
  if (!encodeSymbol(nibble, w, high, 4)) return false;
  updateWeights(nibble, high);
  if (!encodeSymbol(nibble, w, low, 4)) return false;
  updateWeights(nibble, low);
  return addLeaf(pair, value);
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_MODEL_ENCODING_H
