// The changing elements of a decoded line, recorded for the line decoded against it.
#ifndef MIRL_LINECODE_LINE_CHANGES_H
#define MIRL_LINECODE_LINE_CHANGES_H

#include <cstdint>

namespace mirl {

// The changing elements of a decoded line, left to right, each a pixel whose value differs
// from the pixel before it (the imaginary pixel before the line is 1), so that even entries
// are where runs of 0 begin and odd entries where runs of 1 begin; then three entries of W.
// Recorded while the line is decoded, they give the next line's b1 and b2 without searching
// its pixels. A line with more changes than fit has none recorded (count kUnknown), and the
// line decoded against it searches the pixels instead; how many it has is still kept (total).
struct LineChanges {
  static constexpr uint32_t kCapacity = 1024;
  static constexpr uint32_t kUnknown = ~uint32_t{0};
  uint32_t count = kUnknown;
  uint32_t total = kUnknown;  // the line's changes, recorded or not; kUnknown: not counted
  uint32_t at[kCapacity + 3];
};

// Marks a line without changes (the all-1 line above the first row) as known.
inline void setNoChanges(LineChanges& c, uint32_t width) {
  c.count = 0;
  c.total = 0;
  c.at[0] = c.at[1] = c.at[2] = width;
}

}  // namespace mirl

#endif  // MIRL_LINECODE_LINE_CHANGES_H
