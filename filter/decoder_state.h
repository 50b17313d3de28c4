// The decoder state record: everything one load needs across lines and line pairs. Created
// by fltLoad in its own storage, released before it returns. It owns the input buffer and
// the 24 models; it does not own the file, which decodeImage opens and closes.
#ifndef MIRL_FILTER_DECODER_STATE_H
#define MIRL_FILTER_DECODER_STATE_H

#include <cstdint>

#include "host/mirl_abi.h"
#include "linecode/model_bank.h"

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
};

}  // namespace mirl

#endif  // MIRL_FILTER_DECODER_STATE_H
