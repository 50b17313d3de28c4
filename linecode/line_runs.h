// Measuring runs of equal pixels and painting runs of 1 pixels in a line buffer, a byte at
// a time through the pixel tables. Positions are unsigned 32-bit.
#ifndef MIRL_LINECODE_LINE_RUNS_H
#define MIRL_LINECODE_LINE_RUNS_H

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "entropy/word_load.h"
#include "linecode/pixel_tables.h"

namespace mirl {

// The number of consecutive pixels from x on that have the value of pixel x, at most limit;
// 0 when limit is 0 or less. Reads only bytes holding pixels x to x + limit - 1.
//
// The search for the first pixel of the other value goes a machine word at a time: the word
// is XORed with pixel x's value spread over every bit, so that the first set bit is the
// change, and std::countl_zero finds it. Bits before x are masked off in the first word. A
// word is loaded only while all eight of its bytes hold pixels of the run's range; the last
// few bytes are taken one at a time.
inline int32_t measureRun(const uint8_t* line, uint32_t x, int32_t limit) {
  if (limit <= 0) return 0;
  const uint64_t end = static_cast<uint64_t>(x) + static_cast<uint64_t>(limit);
  const uint64_t lastByte = (end - 1) >> 3;
  uint64_t i = x >> 3;
  uint32_t skip = x & 7;
  const bool one = (line[i] & kPixelTables.pixelMask[skip]) != 0;
  const uint64_t flipWord = one ? ~uint64_t{0} : 0;
  const uint32_t flipByte = one ? 0xFFu : 0u;
  for (; i + 8 <= lastByte + 1; i += 8, skip = 0) {
    const uint64_t w = (loadBigEndianWord(line + i) ^ flipWord) & (~uint64_t{0} >> skip);
    if (w != 0) {
      const uint64_t change = 8 * i + static_cast<uint64_t>(std::countl_zero(w));
      return static_cast<int32_t>(std::min(change, end) - x);
    }
  }
  for (; i <= lastByte; ++i, skip = 0) {
    const uint32_t b = (line[i] ^ flipByte) & (0xFFu >> skip);
    if (b != 0) {
      const uint64_t change =
          8 * i + static_cast<uint64_t>(std::countl_zero(static_cast<uint8_t>(b)));
      return static_cast<int32_t>(std::min(change, end) - x);
    }
  }
  return limit;
}

// paintRun for a run that one OR of a 64-bit mask cannot paint: longer than 56 pixels, or
// reaching into the buffer's last seven bytes.
[[gnu::noinline]] inline void paintRunBytewise(uint8_t* line, uint32_t i, uint32_t s, uint32_t n,
                                               uint32_t length) {
  if (s != 0) {
    if (n < 8 - s) {
      line[i] = static_cast<uint8_t>(line[i] | (kPixelTables.leftMask[n] >> s));
      return;
    }
    line[i] = static_cast<uint8_t>(line[i] | (0xFF >> s));
    n -= 8 - s;
    ++i;
  }
  uint32_t whole = std::min(n >> 3, length - i);
  if (whole > 16) {
    std::memset(line + i, 0xFF, whole);
    i += whole;
  } else {
    // Most runs of a page are short: a few stores instead of a call.
    const uint64_t ones = ~uint64_t{0};
    for (; whole >= 8; whole -= 8, i += 8) std::memcpy(line + i, &ones, sizeof ones);
    for (; whole > 0; --whole, ++i) line[i] = 0xFF;
  }
  if (i < length && (n & 7) != 0) {
    line[i] = static_cast<uint8_t>(line[i] | kPixelTables.leftMask[n & 7]);
  }
}

// Sets to 1 the pixels start to end - 1 (an unsigned count, so end below start wraps to a
// run to the end of the buffer) that lie inside the buffer of length bytes.
//
// A run that lies within the eight bytes from its first byte, with all eight inside the buffer
// (most runs of a page), is one OR of a 64-bit mask: no branch depends on where in its bytes
// the run starts or ends. The bytes outside the mask are written back as they were. The rest
// go through paintRunBytewise, out of line.
inline void paintRun(uint8_t* line, uint32_t start, uint32_t end, uint32_t length) {
  const uint32_t n = end - start;
  if (n == 0) return;
  const uint32_t i = start >> 3;
  if (i >= length) return;
  const uint32_t s = start & 7;
  if (n <= 56 && length - i >= 8) [[likely]] {
    // s + n <= 63: the mask's shifts stay below 64.
    const uint64_t mask = (~uint64_t{0} >> s) & ~(~uint64_t{0} >> (s + n));
    uint64_t w;
    std::memcpy(&w, line + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) {
      w |= __builtin_bswap64(mask);
    } else {
      w |= mask;
    }
    std::memcpy(line + i, &w, sizeof w);
    return;
  }
  paintRunBytewise(line, i, s, n, length);
}

// b1: the first changing element of the reference line right of a0 whose value is the
// opposite of the colour at a0, or W if there is none.
//
// A changing element is a pixel whose value differs from the pixel before it; b1 is one whose
// value is the other colour's, so for colour 1 a 1-to-0 step and for colour 0 a 0-to-1 step.
// With the words of the line XORed with the colour spread over every bit, both are a 0-to-1
// step: a pixel that is 1 while the pixel before it, the word moved down one place with the
// previous word's last pixel coming in at the top, is 0. Masked to the positions after a0,
// the first such bit is b1. Only bytes holding pixels 0 to W - 1 are read: whole words while
// they lie inside the line, and for its last bytes the word that ends with its last byte.
inline uint32_t findB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
  if (a0 + 1 >= width) return width;
  const uint32_t bytes = ((width - 1) >> 3) + 1;  // bytes holding pixels 0 to W - 1
  const uint64_t flip = colour != 0 ? ~uint64_t{0} : 0;
  uint32_t i = a0 >> 3;
  // The first word starts with the byte of a0: a0 and the pixels before it are no
  // candidates, so what came before the word does not matter.
  uint64_t after = ~uint64_t{0} >> (a0 & 7) >> 1;
  uint64_t before = 0;  // the previous word's last pixel, XORed with the colour
  for (; i + 8 <= bytes; i += 8) {
    const uint64_t w = loadBigEndianWord(reference + i) ^ flip;
    const uint64_t steps = w & ~((w >> 1) | (before << 63)) & after;
    if (steps != 0) {
      const uint32_t b = 8 * i + static_cast<uint32_t>(std::countl_zero(steps));
      return b < width ? b : width;
    }
    before = w & 1;
    after = ~uint64_t{0};
  }
  if (i == bytes) return width;
  // The last one to seven bytes, at the top of a word.
  const uint32_t left = bytes - i;
  uint64_t raw = 0;
  if (bytes >= 8) {
    raw = loadBigEndianWord(reference + bytes - 8) << (8 * (8 - left));
  } else {
    for (uint32_t k = 0; k < left; ++k) raw |= uint64_t{reference[i + k]} << (56 - 8 * k);
  }
  const uint64_t w = raw ^ flip;
  const uint64_t steps =
      w & ~((w >> 1) | (before << 63)) & after & (~uint64_t{0} << (64 - 8 * left));
  if (steps == 0) return width;
  const uint32_t b = 8 * i + static_cast<uint32_t>(std::countl_zero(steps));
  return b < width ? b : width;
}

// What findB1 has found on the reference line while one coding line is decoded: for each
// colour, a b1 and the position it was searched from, so that no b1 of that colour lies
// after `from` and before `b1`. a0 only moves right, so a step that keeps a0 short of the b1
// already found for its colour (an H of short runs under a long reference run, or vertical
// modes clamped at a0 while the colour flips) takes it without searching, and every search
// starts at or past the previous b1 of its colour: a line costs time linear in its width.
// Without this, a line of many short steps under long reference runs would search the same
// stretch again and again, in time of the square of its width.
struct ReferenceRuns {
  uint32_t from[2] = {0, 0};
  uint32_t b1[2] = {0, 0};  // from[c] <= a0 < b1[c]: b1 for colour c is b1[c]
};

// findB1 through what was found on this line; the same result.
inline uint32_t findB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width,
                       ReferenceRuns& runs) {
  const int32_t c = colour != 0 ? 1 : 0;
  if (runs.from[c] <= a0 && a0 < runs.b1[c]) return runs.b1[c];
  const uint32_t b1 = findB1(reference, a0, colour, width);
  runs.from[c] = a0;
  runs.b1[c] = b1;
  return b1;
}

}  // namespace mirl

#endif  // MIRL_LINECODE_LINE_RUNS_H
