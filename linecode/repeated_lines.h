// Lines decoded wholly under a V0 repeat, taken at once.
//
// A V0 puts a1 on b1, so a line whose every step is a V0 of a repeat in progress is its
// reference line again: each step lands on the reference line's next change and the last on
// the line end, one step per change and one more. A repeat of count 0 goes on to the end of
// the image, and a small file can make a page of 65535 lines of 32768 changes each that way
// (two billion V0 steps). When the repeat has at least as many steps left as the line needs,
// the line is copied: the same pixels (those past the width left clear), the same recorded
// changes, the repeat counter down by the same steps; nothing else of the mode state or the
// stream moves. The steps come from the reference line's count of changes, kept even when
// their places are not; a line without that count has its changes counted from its pixels.
#ifndef MIRL_LINECODE_REPEATED_LINES_H
#define MIRL_LINECODE_REPEATED_LINES_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "entropy/bit_reader.h"
#include "entropy/word_load.h"
#include "linecode/line_changes.h"
#include "linecode/model_bank.h"

namespace mirl {

// The changes of the line's first `width` pixels (the pixel before the line being 1), or
// more than `enough` of them, whichever count is reached first.
inline uint64_t countChanges(const uint8_t* line, uint32_t width, uint64_t enough) {
  uint64_t changes = 0;
  uint64_t before = 1;  // the pixel before the next word
  uint32_t x = 0;
  for (; x + 64 <= width && changes <= enough; x += 64) {
    const uint64_t w = loadBigEndianWord(line + x / 8);
    changes += static_cast<uint64_t>(std::popcount(w ^ ((w >> 1) | (before << 63))));
    before = w & 1;
  }
  for (; x < width && changes <= enough; ++x) {
    const uint64_t pixel = (line[x >> 3] >> (7 - (x & 7))) & 1u;
    changes += pixel != before ? 1 : 0;
    before = pixel;
  }
  return changes;
}

// Copies the reference line into the coding line (its first bytes cleared) when the V0
// repeat in progress covers the whole line, and counts the steps off the repeat. False, with
// nothing changed, when it does not.
inline bool copyRepeatedLine(uint8_t* coding, const uint8_t* reference, uint32_t width,
                             ModeState& mode, const LineChanges& referenceChanges,
                             LineChanges& codingChanges) {
  const auto left = static_cast<uint32_t>(mode.repeatCounter);
  if (left == 0) return false;
  const bool known = referenceChanges.count != LineChanges::kUnknown;
  const uint64_t changes = referenceChanges.total != LineChanges::kUnknown
                               ? referenceChanges.total
                               : countChanges(reference, width, left);
  if (changes + 1 > left) return false;
  mode.repeatCounter = static_cast<int32_t>(left - static_cast<uint32_t>(changes + 1));
  const uint32_t bytes = (width + 7) / 8;
  std::memcpy(coding, reference, bytes);
  if (width % 8 != 0) coding[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  codingChanges.count = referenceChanges.count;
  codingChanges.total = static_cast<uint32_t>(changes);
  if (known) {
    std::memcpy(codingChanges.at, referenceChanges.at,
                sizeof(uint32_t) * (static_cast<size_t>(referenceChanges.count) + 3));
  }
  return true;
}

}  // namespace mirl

#endif  // MIRL_LINECODE_REPEATED_LINES_H
