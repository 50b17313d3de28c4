// Mode numbers and the fixed order in which a step takes its mode: a V0 repeat in progress,
// then a deferred mode, then a pending second mode, and only then a new pair from the
// stream. The decoder and the encoder share this order through takeQueuedMode.
#ifndef MIRL_LINECODE_MODES_H
#define MIRL_LINECODE_MODES_H

#include <cstdint>

#include "linecode/model_bank.h"

namespace mirl {

enum Mode : int32_t {
  kVR4 = 0,
  kVR3 = 1,
  kVR2 = 2,
  kVR1 = 3,
  kV0 = 4,
  kVL1 = 5,
  kVL2 = 6,
  kVL3 = 7,
  kVL4 = 8,
  kH = 9,
  kP = 10,
  kV0Repeat = 11,
  kTerminator = 12,  // 12 to 15, and 64 from a mode model's end-of-stream symbol
};

// What nextMode returns when the stream cannot go on (a refused symbol).
inline constexpr int32_t kRefusedMode = -1;

// Modes above 10, compared unsigned, end the stream.
inline constexpr bool endsStream(int32_t mode) {
  return static_cast<uint32_t>(mode) > kP;
}

// Offset of a1 from b1 for the vertical modes 0 to 8.
inline constexpr int32_t verticalOffset(int32_t mode) {
  return 4 - mode;
}

// A pair value is 16 x first + second.
inline constexpr int32_t pairValue(int32_t first, int32_t second) {
  return 16 * first + second;
}

// Whether line reconstruction on a State takes stretches of steps at once (H, H pairs read
// from zero bits, whole lines under a V0 repeat): set for the records that decode from the
// stream through the entropy layer. A record whose modes come from elsewhere, as in a
// replay, must see every step.
template <class State>
inline constexpr bool kTakesStretches = false;

enum class ModeSource { Repeat, Deferred, Pending, NewPair };

// Steps 1 to 3 of taking a mode: without reading anything, a repeat in progress, a deferred
// mode or a pending second mode becomes the current mode. NewPair means the stream must
// supply the next pair.
inline ModeSource takeQueuedMode(ModeState& ms, DeferredMode& deferred) {
  if (ms.repeatCounter != 0) {
    // Unsigned, so that the -1 left by a count of 0 runs down without overflow.
    ms.repeatCounter = static_cast<int32_t>(static_cast<uint32_t>(ms.repeatCounter) - 1u);
    return ModeSource::Repeat;
  }
  if (deferred.set) {
    deferred.set = false;
    ms.currentMode = deferred.mode;
    return ModeSource::Deferred;
  }
  if (ms.pendingSecondMode != 0) {
    ms.pendingSecondMode = 0;
    ms.currentMode = ms.modeContext;
    return ModeSource::Pending;
  }
  return ModeSource::NewPair;
}

// A new pair has been read: its first mode is current and its second waits as the context.
inline void takeNewPair(ModeState& ms, int32_t first, int32_t second) {
  ms.pendingSecondMode = 1;
  ms.currentMode = first;
  ms.modeContext = second;
}

// A V0 repeat of count c has been read: V0 now and at the next c - 1 steps.
inline void startRepeat(ModeState& ms, int32_t count) {
  ms.repeatCounter = static_cast<int32_t>(static_cast<uint32_t>(count) - 1u);
  ms.currentMode = kV0;
}

}  // namespace mirl

#endif  // MIRL_LINECODE_MODES_H
