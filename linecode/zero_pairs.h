// Pairs of H modes read from zero bits, taken many at a time.
//
// Past the end of a file the bit reader delivers its buffer again, and a buffer of zero bytes
// under models that have settled can decode into the same few symbols for as long as the page
// lasts: each model's walk takes bit 0 at every level down to the same leaf, every count
// raises the same path, and nothing moves until a rescale or a line end. A 65535 x 65535 page
// of H, H pairs with runs of 1 and 1 is 2.1 billion H steps of that kind. Such a stretch is
// taken here in one go, with exactly the effect of the steps one by one: the same bits taken,
// the same weights, the same pixels and changes (painted and recorded by the caller), the
// same mode state.
//
// It applies after an H step that took the second mode of its pair, when the next pair comes
// from the pair model of context H with nothing queued: that model's zero walk must end at
// the pair H, H, the tier-1 run models of both colours at runs of 1 to 31 (no further tier,
// and a second run that is not the rest of the line), and each unit of two H steps must fit
// before the line end, the end of the buffer (the refill stays with the reader) and the first
// count that would exchange a node or rescale a model.
#ifndef MIRL_LINECODE_ZERO_PAIRS_H
#define MIRL_LINECODE_ZERO_PAIRS_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "entropy/adaptive_model.h"
#include "entropy/counted_walk.h"
#include "linecode/line_runs.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"

namespace mirl {

// Deeper zero walks are left to the ordinary steps: they take too many bits to pay.
inline constexpr int32_t kZeroWalkDepth = 24;

// The walk that zero bits take through a model, root first, and how many times its leaf's
// symbol can be counted with no exchange and no rescale.
struct ZeroWalk {
  int32_t symbol;
  int32_t depth;    // bits the walk takes
  uint32_t counts;  // counts that leave the tree's shape as it is
  int32_t nodes[kZeroWalkDepth + 1];
};

// False when the walk is too deep, or its leaf is not the one its symbol is counted at (a
// symbol learned twice).
template <int32_t S>
bool walkZeroBits(const AdaptiveModel<S>& m, ZeroWalk& z) {
  int32_t x = 0;
  z.depth = 0;
  z.nodes[0] = 0;
  while (m.nodes[x].isLeaf == 0) {
    if (z.depth == kZeroWalkDepth) return false;
    x = m.nodes[x].link;
    if (x <= 0 || x >= m.nodeCount) return false;
    z.nodes[++z.depth] = x;
  }
  z.symbol = m.nodes[x].link;
  if (z.symbol < 0 || z.symbol >= AdaptiveModel<S>::kSymbols || m.leafIndex[z.symbol] != x) {
    return false;
  }
  // A count first rescales when the root weighs the threshold.
  const uint32_t root = m.nodes[0].weight;
  if (root >= kRescaleThreshold) return false;
  z.counts = kRescaleThreshold - root;
  // A counted node x moves when node x - 1 then weighs less than x's new weight. Node x - 1
  // is either x's parent, counted too but after x, so that the gap between them stays as it
  // is (and must be at least 1), or off the path, so that each count narrows the gap by one.
  for (int32_t i = 1; i <= z.depth; ++i) {
    const int32_t node = z.nodes[i];
    const uint32_t weight = m.nodes[node].weight;
    const uint32_t before = m.nodes[node - 1].weight;
    if (before <= weight) return false;
    if (node - 1 != z.nodes[i - 1]) z.counts = std::min(z.counts, before - weight);
  }
  return true;
}

template <int32_t S>
void countZeroWalk(AdaptiveModel<S>& m, const ZeroWalk& z, uint32_t times) {
  for (int32_t i = 0; i <= z.depth; ++i) m.nodes[z.nodes[i]].weight += times;
}

// Zero bits that follow the current bit, up to `wanted` of them, without going past the
// buffer's last byte (the bit after it is a refill's). 0 when no bit is current.
inline uint64_t zeroBitsAhead(const uint8_t* buffer, int32_t bufferSize, int32_t position,
                              uint32_t mask, uint64_t wanted) {
  if (mask == 0 || position < 0 || position >= bufferSize) return 0;
  const uint32_t rest = buffer[position] & (mask - 1);
  uint64_t zeros = static_cast<uint64_t>(std::countr_zero(mask));
  if (rest != 0) return zeros - static_cast<uint64_t>(std::bit_width(rest));
  int32_t p = position + 1;
  while (zeros < wanted && p < bufferSize) {
    if (buffer[p] != 0) return zeros + static_cast<uint64_t>(std::countl_zero(buffer[p]));
    zeros += 8;
    ++p;
  }
  return zeros;
}

// The cheap test made after every H step that took a pair's second mode: the next pair
// comes from the pair model of context H, nothing is queued, and the next 17 bits at least
// are zero.
template <class State>
[[gnu::always_inline]] inline bool mayTakeZeroPairs(const State& s, const DeferredMode& deferred) {
  const ModeState& ms = s.mode;
  if (ms.modeContext != kH || ms.pendingSecondMode != 0 || ms.repeatCounter != 0 || deferred.set) {
    return false;
  }
  uint8_t mask;
  int32_t p;
  readerPlace(s, mask, p);
  return mask != 0 && p + 2 < s.bufferSize && (s.inputBuffer[p] & (mask - 1u)) == 0 &&
         s.inputBuffer[p + 1] == 0 && s.inputBuffer[p + 2] == 0;
}

struct ZeroPairs {
  uint32_t units = 0;    // pairs H, H taken: two H steps each
  int32_t first = 0;     // their first runs (of the colour at a0)
  int32_t second = 0;    // and second runs
  int32_t position = 0;  // the reader after them
  uint8_t mask = 0;
};

// Counts the models for as many units as may be taken at once, and returns them with the
// reader's position after their bits; none when the models' zero walks are not those of
// such a unit. The reader's fields come and go by value, so that the line's record never has
// its address taken; the caller moves its reader, paints and records the runs.
[[gnu::noinline]] inline ZeroPairs takeZeroPairs(ModelBank& bank, const uint8_t* buffer,
                                                 int32_t bufferSize, int32_t position, uint8_t mask,
                                                 int32_t colour, uint32_t spaceLeft) {
  ZeroPairs out;
  ZeroWalk pair, first, second;
  if (!walkZeroBits(*bank.pairModels[kH], pair) || pair.symbol != pairValue(kH, kH)) return out;
  SmallModel& firstModel = runModel(bank, colour, 1);
  SmallModel& secondModel = runModel(bank, colour ^ 1, 1);
  if (!walkZeroBits(firstModel, first) || !walkZeroBits(secondModel, second)) return out;
  if (first.symbol < 1 || first.symbol >= 32 || second.symbol < 1 || second.symbol >= 32) {
    return out;
  }
  // A unit: the pair, then two H steps of two runs each. Every unit must leave a0 short of
  // the line end, so that the line goes on as the steps one by one would leave it.
  const auto unitPixels = static_cast<uint32_t>(2 * (first.symbol + second.symbol));
  const uint64_t unitBits =
      static_cast<uint64_t>(pair.depth) + 2 * static_cast<uint64_t>(first.depth + second.depth);
  uint64_t units = std::min<uint64_t>({pair.counts, first.counts / 2, second.counts / 2,
                                       spaceLeft == 0 ? 0 : (spaceLeft - 1) / unitPixels});
  if (units == 0) return out;
  units = std::min(units,
                   zeroBitsAhead(buffer, bufferSize, position, mask, units * unitBits) / unitBits);
  if (units == 0) return out;
  countZeroWalk(*bank.pairModels[kH], pair, static_cast<uint32_t>(units));
  countZeroWalk(firstModel, first, static_cast<uint32_t>(2 * units));
  countZeroWalk(secondModel, second, static_cast<uint32_t>(2 * units));
  // The reader on by that many bits: the last of them becomes the current bit.
  const uint64_t at = 8 * static_cast<uint64_t>(position) +
                      static_cast<uint64_t>(std::countl_zero(mask)) + units * unitBits;
  out.units = static_cast<uint32_t>(units);
  out.first = first.symbol;
  out.second = second.symbol;
  out.position = static_cast<int32_t>(at >> 3);
  out.mask = static_cast<uint8_t>(0x80u >> (at & 7));
  return out;
}

// Paints `periods` periods of f + h pixels from a0, each a run of f pixels of the colour at
// a0 and one of h of the other colour, into a line whose pixels from a0 on are still 0. The
// pattern repeats every lcm(f + h, 8) pixels, a whole number of bytes: the runs are painted
// one by one up to the end of one such stretch of whole bytes, which is then copied along the
// line, and the runs of the last partial byte one by one again (painting a pixel twice leaves
// it as it was).
inline void paintZeroPairs(uint8_t* line, uint32_t a0, uint32_t f, uint32_t h, uint32_t periods,
                           int32_t colour, uint32_t length) {
  const uint32_t period = f + h;
  const uint32_t offset = colour != 0 ? 0 : f;  // where in a period the run of 1s begins
  const uint32_t ones = colour != 0 ? f : h;
  const uint64_t end = a0 + uint64_t{period} * periods;
  auto paintRuns = [&](uint32_t from, uint32_t to) {  // periods from..to-1
    for (uint32_t i = from; i < to; ++i) {
      const uint32_t x = a0 + i * period + offset;
      paintRun(line, x, x + ones, length);
    }
  };
  const uint32_t patternBytes = period / std::gcd(period, 8u);  // lcm(period, 8) / 8
  const uint32_t firstByte = (a0 + 7) / 8;                      // the first byte wholly past a0
  const auto lastByte = static_cast<uint32_t>(end / 8);         // the byte end falls in
  if (lastByte < firstByte + 2 * patternBytes) {
    paintRuns(0, periods);
    return;
  }
  // Periods up to the end of the first pattern of whole bytes.
  const uint32_t patternEnd = 8 * (firstByte + patternBytes);
  paintRuns(0, std::min(periods, (patternEnd - a0) / period + 1));
  // The pattern copied in doubling chunks, each from the start of the pattern.
  uint8_t* pattern = line + firstByte;
  const uint32_t total = lastByte - firstByte;
  for (uint32_t filled = patternBytes; filled < total;) {
    const uint32_t chunk = std::min(filled, total - filled);
    std::memcpy(pattern + filled, pattern, chunk);
    filled += chunk;
  }
  // The periods that reach into the byte end falls in.
  paintRuns((8 * lastByte - a0) / period, periods);
}

}  // namespace mirl

#endif  // MIRL_LINECODE_ZERO_PAIRS_H
