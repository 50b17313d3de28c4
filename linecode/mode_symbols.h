// Mode symbol decoding: the sequence of modes of the coded stream. Modes come in pairs,
// each pair coded with the models chosen by the second mode of the pair before (the mode
// context); a V0 repeat's count follows its mode at once; modes above 10 end the stream.
//
// State is the decoder state record: it offers `models` (a ModelBank), `mode` (a ModeState)
// and the bit reader's fields.
#ifndef MIRL_LINECODE_MODE_SYMBOLS_H
#define MIRL_LINECODE_MODE_SYMBOLS_H

#include <cstdint>

#include "entropy/adaptive_model.h"
#include "entropy/counted_walk.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"

namespace mirl {

struct ModePair {
  int32_t first;
  int32_t second;
};

// A new pair with mode context p: two symbols of the context's first- and second-mode
// models for contexts 0 and 8, one pair value of the context's pair model otherwise.
// Returns {kRefusedMode, kRefusedMode} when the stream asks for what no model can hold.
template <class State>
[[gnu::always_inline]] inline ModePair decodeNewPair(State& s, int32_t context) {
  ModelBank& bank = s.models;
  if (context < 0 || context >= kModeContexts) return {kRefusedMode, kRefusedMode};
  if (contextUsesModeModels(context)) {
    SmallModel& firstModel = *bank.modeModels[context];
    int32_t first = decodeAndCount(firstModel, s, kModeLiteralBits);
    if (first == kRefusedSymbol) return {kRefusedMode, kRefusedMode};
    SmallModel& secondModel = *bank.modeModels[context + 1];
    int32_t second = decodeAndCount(secondModel, s, kModeLiteralBits);
    if (second == kRefusedSymbol) return {kRefusedMode, kRefusedMode};
    return {first, second};
  }
  PairModel& pair = *bank.pairModels[context];
  int32_t value = decodePairAndCount(pair, *bank.nibbleModel, s);
  if (value == kRefusedSymbol) return {kRefusedMode, kRefusedMode};
  // 188, the pair model's end-of-stream symbol, splits like any value: 11 then 12. The value
  // is not negative here: split as unsigned, without a correction for the sign.
  const uint32_t v = static_cast<uint32_t>(value);
  return {static_cast<int32_t>(v >> 4), static_cast<int32_t>(v & 15)};
}

// The count of a V0 repeat: 0 to 63, or 64 from the model's end-of-stream symbol.
template <class State>
[[gnu::always_inline]] inline int32_t decodeRepeatCount(State& s) {
  SmallModel& model = *s.models.repeatCountModel;
  return decodeAndCount(model, s, kRepeatLiteralBits);
}

// One step's mode: 0 to 10 for line reconstruction, or a value above 10 (compared unsigned)
// when the stream ends here.
template <class State>
[[gnu::always_inline]] inline int32_t nextMode(State& s, DeferredMode& deferred) {
  ModeState& ms = s.mode;
  if (takeQueuedMode(ms, deferred) == ModeSource::NewPair) {
    ModePair pair = decodeNewPair(s, ms.modeContext);
    if (pair.first == kRefusedMode) return kRefusedMode;
    takeNewPair(ms, pair.first, pair.second);
  }
  if (ms.currentMode == kV0Repeat) {
    int32_t count = decodeRepeatCount(s);
    if (count == kRefusedSymbol) return kRefusedMode;
    startRepeat(ms, count);
  }
  return ms.currentMode;
}

}  // namespace mirl

#endif  // MIRL_LINECODE_MODE_SYMBOLS_H
