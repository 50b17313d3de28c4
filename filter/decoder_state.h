// The decoder state record: everything one load needs across lines and line pairs. Created
// by fltLoad in its own storage, released before it returns. It owns the input buffer and
// the 24 models; it does not own the file, which decodeImage opens and closes.
#ifndef MIRL_FILTER_DECODER_STATE_H
#define MIRL_FILTER_DECODER_STATE_H

#include <cstdint>

#include "abi/mirl_abi.h"
#include "entropy/bit_reader.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"

namespace mirl {

struct DecoderState {
  uint8_t* inputBuffer;  // the block of the coded stream being read, bufferSize bytes
  ModelBank models;      // run, repeat-count, nibble, mode-model table, pair models
  uint8_t bitMask;       // the current bit within the current byte; 0 before the first
  int32_t bytePosition;  // index of the current byte in the input buffer
  ModeState mode;        // pending second mode, current mode, mode context, repeat counter
  int32_t bufferSize;    // 5 x bytes per line: capacity and size of every refill
  int32_t rowCounter;    // rows delivered so far: the index of the next row
  HostFile fileHandle;   // the file being decoded
  uint64_t refills;      // refills of the input buffer so far (see bitsConsumed)
};

// The decoder state as the decoding of one line uses it: the bit reader's fields and the mode
// state copied into a record of the line's own, which is never given to anything that is not
// inlined. The stores of a weight update then cannot reach its fields, so the compiler may
// keep them in registers across symbols (it still spills some in a loop this large) instead
// of loading them again after every update; the models stay where they are. finishLine writes
// the fields back. Every operation of the entropy layer and of mode decoding reads and writes
// it as it would the decoder state; those a line runs per symbol are always inlined for it,
// and the refill takes the fields by value, so that the record's address is never taken.
// The line keeps the reader's place as one number (bitPosition, see the bit reader), which
// finishLine turns back into the mask and the position.
struct LineState {
  uint8_t* inputBuffer;
  ModelBank& models;
  uint64_t bitPosition;
  ModeState mode;
  int32_t bufferSize;
  HostFile fileHandle;
  uint64_t refills;
};

template <>
inline constexpr bool kTakesStretches<LineState> = true;

inline LineState lineState(DecoderState& s) {
  return {s.inputBuffer, s.models, bitPositionOf(s.bitMask, s.bytePosition), s.mode, s.bufferSize,
          s.fileHandle,  s.refills};
}

inline void finishLine(const LineState& l, DecoderState& s) {
  // Past the buffer's end only while nothing has been read (a mask of 0): left as it was.
  if (l.bitPosition <= 8 * static_cast<uint64_t>(l.bufferSize)) {
    maskAndPositionOf(l.bitPosition, s.bitMask, s.bytePosition);
  }
  s.mode = l.mode;
  s.refills = l.refills;
}

}  // namespace mirl

#endif  // MIRL_FILTER_DECODER_STATE_H
