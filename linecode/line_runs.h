// Measuring runs of equal pixels and painting runs of 1 pixels in a line buffer, a byte at
// a time through the pixel tables. Positions are unsigned 32-bit.
#ifndef MIRL_LINECODE_LINE_RUNS_H
#define MIRL_LINECODE_LINE_RUNS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "linecode/pixel_tables.h"

namespace mirl {

// The number of consecutive pixels from x on that have the value of pixel x, at most limit;
// 0 when limit is 0 or less. Reads only bytes holding pixels x to x + limit - 1.
inline int32_t measureRun(const uint8_t* line, uint32_t x, int32_t limit) {
  if (limit <= 0) return 0;
  uint32_t i = x >> 3;
  const uint32_t s = x & 7;
  const auto& table = (line[i] & kPixelTables.pixelMask[s]) != 0 ? kPixelTables.onePrefixCount
                                                                 : kPixelTables.zeroPrefixCount;
  int32_t count = 0;
  int32_t rest = limit;
  if (s != 0) {
    int32_t n = table[static_cast<uint8_t>(line[i] << s)];
    n = std::min(n, static_cast<int32_t>(8 - s));
    n = std::min(n, rest);
    count = n;
    if (s + static_cast<uint32_t>(n) < 8) return count;
    rest -= n;
    ++i;
  }
  while (rest >= 8) {
    int32_t n = table[line[i]];
    count += n;
    rest -= n;
    if (n < 8) return count;
    ++i;
  }
  if (rest > 0) count += std::min(static_cast<int32_t>(table[line[i]]), rest);
  return count;
}

// Sets to 1 the pixels start to end - 1 (an unsigned count, so end below start wraps to a
// run to the end of the buffer) that lie inside the buffer of length bytes.
inline void paintRun(uint8_t* line, uint32_t start, uint32_t end, uint32_t length) {
  uint32_t n = end - start;
  if (n == 0) return;
  uint32_t i = start >> 3;
  if (i >= length) return;
  const uint32_t s = start & 7;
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
  std::memset(line + i, 0xFF, whole);
  i += whole;
  if (i < length && (n & 7) != 0) {
    line[i] = static_cast<uint8_t>(line[i] | kPixelTables.leftMask[n & 7]);
  }
}

// b1: the first changing element of the reference line right of a0 whose value is the
// opposite of the colour at a0, or W if there is none. Reads the pixel just past the line
// when the first change lies at W (the buffer holds it).
inline uint32_t findB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
  uint32_t b =
      a0 + static_cast<uint32_t>(measureRun(reference, a0, static_cast<int32_t>(width - a0)));
  if (pixelAt(reference, b) != colour) return b;
  return b + static_cast<uint32_t>(measureRun(reference, b, static_cast<int32_t>(width - b)));
}

// The runs of the reference line measured so far while one coding line is decoded: the two
// most recently measured, each from a start to the next change after it. a0 only moves
// right, and b1 is the next change or the one after it, so the step after a short move
// (an H of short runs under a long reference run, say) finds its b1 in a run already
// measured. Without this every step would measure again from a0 to b1, and a line of many
// such steps would cost time in the square of its width.
struct ReferenceRuns {
  uint32_t start[2] = {0, 0};
  uint32_t end[2] = {0, 0};  // [start, end) holds pixels of one value; end is a change or W
  int newest = 0;
};

// The first change of the reference line right of x (or W): x + measureRun from x.
inline uint32_t nextChange(const uint8_t* reference, uint32_t x, uint32_t width,
                           ReferenceRuns& runs) {
  for (int k = 0; k < 2; ++k) {
    if (runs.start[k] <= x && x < runs.end[k]) {
      runs.newest = k;
      return runs.end[k];
    }
  }
  const uint32_t change =
      x + static_cast<uint32_t>(measureRun(reference, x, static_cast<int32_t>(width - x)));
  const int slot = 1 - runs.newest;
  runs.start[slot] = x;
  runs.end[slot] = change;
  runs.newest = slot;
  return change;
}

// findB1 through the runs already measured on this line; the same result.
inline uint32_t findB1(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width,
                       ReferenceRuns& runs) {
  const uint32_t b = nextChange(reference, a0, width, runs);
  if (pixelAt(reference, b) != colour) return b;
  return nextChange(reference, b, width, runs);
}

}  // namespace mirl

#endif  // MIRL_LINECODE_LINE_RUNS_H
