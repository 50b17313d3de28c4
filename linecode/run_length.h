// Run lengths of the horizontal mode: up to three tiers per run, each a symbol of its own
// model, with separate models for runs of colour 0 and colour 1. Read the other way, for a
// tier-1 value b of 32 or more the low five bits of the run are b - 32; with a tier-2 value
// d below 16 the bits above them are d; with d of 16 or more the next four bits are d - 16
// and the bits above those are the tier-3 value e.
#ifndef MIRL_LINECODE_RUN_LENGTH_H
#define MIRL_LINECODE_RUN_LENGTH_H

#include <cstdint>

#include "entropy/adaptive_model.h"
#include "entropy/counted_walk.h"
#include "linecode/model_bank.h"

namespace mirl {

// The run from its tier values; 64, an end-of-stream symbol, enters as a value.
inline constexpr int32_t runFromTiers(int32_t b, int32_t d, int32_t e) {
  if (b < 32) return b;
  if (d < 16) return b + 32 * (d - 1);
  return b + 32 * (16 * e + d - 17);
}

struct RunTiers {
  int32_t count;  // tiers used: 1, 2 or 3
  int32_t b, d, e;
};

// The shortest tier values that code a run of 0 to the longest the tier-3 width allows
// (4095 or 32767); count 0 when the run is longer.
inline constexpr RunTiers tiersForRun(int32_t run, int32_t tier3Width) {
  if (run < 0) return {0, 0, 0, 0};
  if (run < 32) return {1, run, 0, 0};
  if (run < 512) return {2, 32 + (run & 31), run >> 5, 0};
  int32_t e = run >> 9;
  if (e >= (1 << tier3Width)) return {0, 0, 0, 0};
  return {3, 32 + (run & 31), 16 + ((run >> 5) & 15), e};
}

inline constexpr int32_t longestCodedRun(int32_t tier3Width) {
  return (1 << tier3Width) * 512 - 1;
}

// A run of colour c; kRefusedSymbol when a tier cannot be learned or counted.
template <class State>
[[gnu::always_inline]] inline int32_t decodeRunLength(State& s, int32_t tier3Width,
                                                      int32_t colour) {
  ModelBank& bank = s.models;
  SmallModel& tier1 = runModel(bank, colour, 1);
  int32_t b = decodeAndCount(tier1, s, kTier1LiteralBits);
  if (b == kRefusedSymbol) return kRefusedSymbol;
  if (b < 32) return b;
  SmallModel& tier2 = runModel(bank, colour, 2);
  int32_t d = decodeAndCount(tier2, s, kTier2LiteralBits);
  if (d == kRefusedSymbol) return kRefusedSymbol;
  if (d < 16) return runFromTiers(b, d, 0);
  SmallModel& tier3 = runModel(bank, colour, 3);
  int32_t e = decodeAndCount(tier3, s, tier3Width);
  if (e == kRefusedSymbol) return kRefusedSymbol;
  return runFromTiers(b, d, e);
}

struct HorizontalRuns {
  int32_t first;   // of the colour at a0
  int32_t second;  // of the other colour; 0 means the rest of the line
};

// The two runs of an H whose colour at a0 is k: all of the first run's tiers, then the
// second's. Either is kRefusedSymbol when the stream cannot go on.
template <class State>
[[gnu::always_inline]] inline HorizontalRuns decodeHorizontalRuns(State& s, int32_t tier3Width,
                                                                  int32_t colour) {
  int32_t first = decodeRunLength(s, tier3Width, colour);
  if (first == kRefusedSymbol) return {kRefusedSymbol, kRefusedSymbol};
  int32_t second = decodeRunLength(s, tier3Width, 1 - colour);
  return {first, second};
}

}  // namespace mirl

#endif  // MIRL_LINECODE_RUN_LENGTH_H
