// The bank of 24 adaptive models of one load and the roles they play, with the mode state
// that chooses among them. Both are parts of the decoder state record; the encoder keeps
// its own bank and mode state and drives them by the same rules.
#ifndef MIRL_LINECODE_MODEL_BANK_H
#define MIRL_LINECODE_MODEL_BANK_H

#include <cstdint>
#include <initializer_list>

#include "entropy/adaptive_model.h"

namespace mirl {

// Escape literal widths of the models.
inline constexpr int32_t kTier1LiteralBits = 6;
inline constexpr int32_t kTier2LiteralBits = 5;
inline constexpr int32_t kRepeatLiteralBits = 6;
inline constexpr int32_t kNibbleLiteralBits = 4;
inline constexpr int32_t kModeLiteralBits = 4;

inline constexpr int32_t kModeContexts = 12;

struct ModelBank {
  SmallModel* runModels[6];  // colour 0 tiers 1, 2, 3, then colour 1 tiers 1, 2, 3
  SmallModel* repeatCountModel;
  SmallModel* nibbleModel;  // the halves of pair values learned after a pair-model escape
  // Entry p is the first-mode model of context p, entry p + 1 its second-mode model; only
  // contexts 0 and 8 use them, so only entries 0, 1, 8 and 9 are present.
  SmallModel* modeModels[kModeContexts];
  PairModel* pairModels[kModeContexts];  // those of contexts 0 and 8 are never selected
};

inline SmallModel& runModel(ModelBank& bank, int32_t colour, int32_t tier) {
  return *bank.runModels[3 * colour + (tier - 1)];
}

// Contexts whose pairs are coded as two symbols of the first- and second-mode models.
inline constexpr bool contextUsesModeModels(int32_t context) {
  return context == 0 || context == 8;
}

// The 24 models in one record, fresh, wired into a bank the way the decoder state holds
// them (the mode-model table has entries 0, 1, 8 and 9 only): the encoder's bank, which it
// drives by the decoder's rules, and the tests'.
struct ModelSet {
  SmallModel small[12];
  PairModel pair[12];
  ModelBank bank{};

  ModelSet() {
    int32_t next = 0;
    for (SmallModel*& slot : bank.runModels) slot = &small[next++];
    bank.repeatCountModel = &small[next++];
    bank.nibbleModel = &small[next++];
    for (int32_t entry : {0, 1, 8, 9}) bank.modeModels[entry] = &small[next++];
    for (int32_t p = 0; p < kModeContexts; ++p) bank.pairModels[p] = &pair[p];
    for (SmallModel& m : small) initModel(m);
    for (PairModel& m : pair) initModel(m);
  }
};

struct ModeState {
  int32_t pendingSecondMode;  // non-zero while the last pair's second mode is still to come
  int32_t currentMode;        // the mode of the present step
  int32_t modeContext;        // the last pair's second mode; also where a pending one waits
  int32_t repeatCounter;      // further steps that reuse V0 (signed; -1 after a count of 0)
};

inline constexpr int32_t kInitialModeContext = 4;

// A mode that line reconstruction set aside at a line end; it is the first mode of the next
// coded line.
struct DeferredMode {
  bool set = false;
  int32_t mode = 0;
};

}  // namespace mirl

#endif  // MIRL_LINECODE_MODEL_BANK_H
