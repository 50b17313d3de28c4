// The bit reader: the coded stream one bit at a time, most significant bit of each byte
// first, from an input buffer refilled from the file in blocks of the buffer size.
//
// The reader works on any record with the fields
//   uint8_t* inputBuffer; uint8_t bitMask; int32_t bytePosition; int32_t bufferSize;
//   HostFile fileHandle;
// (the decoder state record, or a small one in the tests). A refill happens exactly when the
// bit after bit 0 of the buffer's last byte is asked for. Its count is not examined: bytes a
// short refill did not reach keep what they held, so past the end of the file the reader
// delivers the same buffer again. Decoding ends by its own means, never by running out.
//
// A record may keep its place as one number instead of the mask and the position: a field
//   uint64_t bitPosition;
// in place of bitMask and bytePosition (KeepsBitPosition). A line's own copy of the decoder
// state does: a walk then opens its window with a shift and closes it with an addition.
//
// A record may also count its refills, in a field
//   uint64_t refills;
// (CountsRefills): the bits read since the reader started then follow from the count and the
// place (bitsConsumed), with nothing counted per bit.
#ifndef MIRL_ENTROPY_BIT_READER_H
#define MIRL_ENTROPY_BIT_READER_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "abi/host_kernel.h"
#include "entropy/word_load.h"

namespace mirl {

// Starts a reader: the first bit asked for triggers the first refill.
template <class State>
inline void startBitReader(State& s) {
  s.bitMask = 0;
  s.bytePosition = s.bufferSize + 1;
}

template <class State>
concept KeepsBitPosition = requires(State& s) {
  s.bitPosition;
};

// The place of the reader whose current bit is `mask` in byte `position`: the index of the
// next bit in the buffer, counted from the top of byte 0; 8 x bufferSize or more when the
// next bit needs a refill. A mask of 0 (before the first bit) is the end of its byte.
inline uint64_t bitPositionOf(uint8_t mask, int32_t position) {
  const uint64_t byteStart = 8 * static_cast<uint64_t>(position);
  if (mask == 0) return byteStart + 8;
  return byteStart + static_cast<uint64_t>(std::countl_zero(mask)) + 1;
}

template <class State>
concept CountsRefills = requires(State& s) {
  s.refills;
};

// The mask and position of the bit before a place (which is never 0: a place follows a bit
// read, or a mask of 0).
inline void maskAndPositionOf(uint64_t bitPosition, uint8_t& mask, int32_t& position) {
  const uint64_t last = bitPosition - 1;
  mask = static_cast<uint8_t>(0x80u >> (last & 7));
  position = static_cast<int32_t>(last >> 3);
}

// The reader's mask and position, in either form (the mask is 0 only before the first bit;
// in the one-number form the position is then past the buffer).
template <class State>
inline void readerPlace(const State& s, uint8_t& mask, int32_t& position) {
  if constexpr (KeepsBitPosition<State>) {
    maskAndPositionOf(s.bitPosition, mask, position);
  } else {
    mask = s.bitMask;
    position = s.bytePosition;
  }
}

// Moves the reader to a mask (not 0) and position.
template <class State>
inline void setReaderPlace(State& s, uint8_t mask, int32_t position) {
  if constexpr (KeepsBitPosition<State>) {
    s.bitPosition = bitPositionOf(mask, position);
  } else {
    s.bitMask = mask;
    s.bytePosition = position;
  }
}

// The bits read since the reader started, of a record that counts its refills: every refill
// but the last brought a whole buffer, of which every bit was read, and the last the bits up
// to the reader's place.
template <class State>
requires CountsRefills<State>
inline uint64_t bitsConsumed(const State& s) {
  if (s.refills == 0) return 0;
  uint8_t mask;
  int32_t position;
  readerPlace(s, mask, position);
  return (s.refills - 1) * 8 * static_cast<uint64_t>(s.bufferSize) + bitPositionOf(mask, position);
}

// The refill takes the reader's fields by value, so that a reader record held in registers
// (a line's own copy of the fields) never has its address taken.
[[gnu::noinline]] inline void refillBuffer(HostFile file, uint8_t* buffer, int32_t size) {
  hkRead(file, buffer, size);
}

template <class State>
[[gnu::always_inline]] inline void countRefill(State& s) {
  if constexpr (CountsRefills<State>) ++s.refills;
}

template <class State>
[[gnu::always_inline]] inline void refillInput(State& s) {
  s.bytePosition = 0;
  countRefill(s);
  refillBuffer(s.fileHandle, s.inputBuffer, s.bufferSize);
}

// The next bit, 0 or 1: a shift, a test and an index, and once per buffer a refill.
template <class State>
inline int32_t readBit(State& s) {
  s.bitMask = static_cast<uint8_t>(s.bitMask >> 1);
  if (s.bitMask == 0) [[unlikely]] {
    if (s.bytePosition < s.bufferSize - 1) {
      ++s.bytePosition;
    } else {
      refillInput(s);
    }
    s.bitMask = 0x80;
  }
  return (s.inputBuffer[s.bytePosition] & s.bitMask) != 0 ? 1 : 0;
}

// The reader's mask and position, and the byte they point into, held in registers for a
// run of bits (a tree walk, a literal) and written back when it is done. The buffer's bytes
// change only at a refill, so the cached byte stays right until the cursor moves on; the
// refill happens exactly where readBit would make it.
struct BitCursor {
  uint32_t mask;
  int32_t position;
  uint32_t byte;  // the byte at position; meaningful only while mask is not 0
};

template <class State>
inline BitCursor openCursor(const State& s) {
  if constexpr (KeepsBitPosition<State>) {
    uint8_t mask;
    int32_t position;
    maskAndPositionOf(s.bitPosition, mask, position);
    // Past the buffer only before the first bit, which refills first.
    return {mask, position, position < s.bufferSize ? s.inputBuffer[position] : 0u};
  } else {
    return {s.bitMask, s.bytePosition, s.bitMask != 0 ? s.inputBuffer[s.bytePosition] : 0u};
  }
}

template <class State>
inline void closeCursor(const BitCursor& c, State& s) {
  if constexpr (KeepsBitPosition<State>) {
    s.bitPosition = bitPositionOf(static_cast<uint8_t>(c.mask), c.position);
  } else {
    s.bitMask = static_cast<uint8_t>(c.mask);
    s.bytePosition = c.position;
  }
}

// readBit on a cursor.
template <class State>
[[gnu::always_inline]] inline uint32_t cursorBit(BitCursor& c, State& s) {
  c.mask >>= 1;
  if (c.mask == 0) [[unlikely]] {
    if (c.position < s.bufferSize - 1) {
      ++c.position;
    } else {
      if constexpr (KeepsBitPosition<State>) {
        countRefill(s);
        refillBuffer(s.fileHandle, s.inputBuffer, s.bufferSize);
      } else {
        // The record as readBit leaves it at a refill: no current bit, position 0.
        s.bitMask = 0;
        refillInput(s);
      }
      c.position = 0;
    }
    c.mask = 0x80;
    c.byte = s.inputBuffer[c.position];
  }
  return (c.byte & c.mask) != 0 ? 1u : 0u;
}

// The stream's next bits from one load, for a walk that takes at most kWindowBits of them: a
// window of the eight bytes from the current one, its used bits shifted out. Only while those
// eight bytes lie inside the buffer and a bit is current: bits taken from the window never
// reach a refill, so the host reads happen where readBit makes them. `bits` holds the next
// bit at the top, `used` how many bits of the byte at `position` were read before.
struct BitWindow {
  uint64_t bits;
  int32_t position;
  uint32_t used;         // 1 to 8
  uint64_t bitPosition;  // for a record that keeps its place as one number: where it opened
};

inline constexpr int32_t kWindowBits = 56;

// False for a record whose walks all go through the cursor, bit by bit: the tests' plain
// reference decode.
template <class State>
inline constexpr bool kOpensWindows = true;

template <class State>
inline bool openWindow(const State& s, BitWindow& w) {
  if constexpr (!kOpensWindows<State>) {
    return false;
  } else if constexpr (KeepsBitPosition<State>) {
    const uint64_t b = s.bitPosition;
    if ((b >> 3) + 8 > static_cast<uint64_t>(s.bufferSize)) return false;
    w.bitPosition = b;
    w.bits = loadBigEndianWord(s.inputBuffer + (b >> 3)) << (b & 7);
    return true;
  } else {
    if (s.bitMask == 0 || s.bytePosition > s.bufferSize - 8) return false;
    w.position = s.bytePosition;
    w.used = static_cast<uint32_t>(std::countl_zero(s.bitMask)) + 1;
    w.bits = loadBigEndianWord(s.inputBuffer + w.position) << w.used;
    return true;
  }
}

// The reader after `taken` bits of the window: the last of them is the current bit.
template <class State>
inline void closeWindow(const BitWindow& w, uint32_t taken, State& s) {
  if constexpr (KeepsBitPosition<State>) {
    s.bitPosition = w.bitPosition + taken;
  } else {
    const uint32_t last = w.used + taken - 1;
    s.bytePosition = w.position + static_cast<int32_t>(last >> 3);
    s.bitMask = static_cast<uint8_t>(0x80u >> (last & 7));
  }
}

// The next n bits as an unsigned number, first bit most significant; 0 for n <= 0.
template <class State>
[[gnu::always_inline]] inline int32_t readBits(State& s, int32_t n) {
  if (n <= 0) return 0;
  BitCursor c = openCursor(s);
  uint32_t value = 0;
  for (int32_t i = 0; i < n; ++i) value = (value << 1) | cursorBit(c, s);
  closeCursor(c, s);
  return static_cast<int32_t>(value);
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_BIT_READER_H
