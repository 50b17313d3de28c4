// Line reconstruction: one coded line rebuilt from its modes against the reference line, in
// the manner of T.6 two-dimensional decoding. a0 is the position up to which the coding line
// is finished, colour the pixel value of the run being built (1 at the start of every line),
// b1 the reference line's next changing element of the opposite colour. Each step takes one
// mode, moves a0 and sets the pixels it passes over while the colour is 1. The line ends when
// a0 reaches the width W; there is no end-of-line code.
//
// Departures from T.6: vertical offsets reach +-4; a second H run of 0 means the rest of the
// line; and a mode that meets b1 = W can finish the line and be set aside as the first mode
// of the next coded line (the line-end rule).
#ifndef MIRL_LINECODE_LINE_DECODER_H
#define MIRL_LINECODE_LINE_DECODER_H

#include <cstdint>

#include "linecode/line_runs.h"
#include "linecode/mode_symbols.h"
#include "linecode/modes.h"
#include "linecode/run_length.h"

namespace mirl {

struct LineGeometry {
  uint32_t width;         // W, pixels
  uint32_t bufferLength;  // bytes per line + 1
  bool lineEndRule;       // coding variant not 0: VL1-VL4 end the line when b1 = W
  int32_t tier3Width;     // 3 or 6
};

enum class LineResult { Finished, Terminated };

// Steps of one line beyond which the stream cannot be a coded line: every step but a
// vertical mode whose a1 equals a0 moves a0 on by at least one pixel, and such a step flips
// the colour, so a line needs at most about two steps per pixel. A damaged stream whose
// vertical modes keep a0 where it is (read again and again from the buffer past the end of
// the file) would otherwise never finish its line; it is ended there as a terminator ends it.
inline constexpr uint64_t stepLimit(uint32_t width) {
  return 4ull * width + 16;
}

// Decodes the coding line (its first bytes-per-line bytes already cleared) against the
// reference line. Paints only inside the buffer.
template <class State>
LineResult decodeLine(uint8_t* coding, const uint8_t* reference, const LineGeometry& g,
                      DeferredMode& deferred, State& s) {
  const uint32_t W = g.width;
  uint32_t a0 = 0;
  int32_t colour = 1;
  // The imaginary pixel before the line is 1, so a first reference pixel of 0 is a change.
  uint32_t b1 = pixelAt(reference, 0) != 0
                    ? static_cast<uint32_t>(measureRun(reference, 0, static_cast<int32_t>(W)))
                    : 0;
  const uint64_t limit = stepLimit(W);
  ReferenceRuns runs;
  for (uint64_t step = 0;; ++step) {
    if (step == limit) return LineResult::Terminated;
    const int32_t m = nextMode(s, deferred);
    if (endsStream(m)) return LineResult::Terminated;
    if (m <= kVR1) {
      // VR4 to VR1.
      uint32_t a1;
      if (b1 == W) {
        a1 = W;
        deferred = {true, m};
      } else {
        a1 = b1 + static_cast<uint32_t>(verticalOffset(m));
      }
      if (colour != 0) paintRun(coding, a0, a1, g.bufferLength);
      colour ^= 1;
      a0 = a1;
    } else if (m <= kVL4) {
      // V0 and VL1 to VL4; b1 - k below 0 wraps to a very large a1 that the clamp lets
      // through, paints the rest of the buffer and is brought back to W below.
      uint32_t a1;
      if (b1 == W && g.lineEndRule) {
        a1 = W;
        if (m != kV0) deferred = {true, m};
      } else {
        a1 = b1 + static_cast<uint32_t>(verticalOffset(m));
        if (a1 < a0) a1 = a0;
      }
      if (colour != 0) paintRun(coding, a0, a1, g.bufferLength);
      colour ^= 1;
      a0 = a1;
    } else if (m == kH) {
      HorizontalRuns runs = decodeHorizontalRuns(s, g.tier3Width, colour);
      if (runs.second == kRefusedSymbol) return LineResult::Terminated;
      const uint32_t r1 = static_cast<uint32_t>(runs.first);
      if (colour != 0) paintRun(coding, a0, a0 + r1, g.bufferLength);
      a0 += r1;
      // A second run of 0 is the rest of the line (wrapping when a0 is already past W).
      const uint32_t r2 = runs.second == 0 ? W - a0 : static_cast<uint32_t>(runs.second);
      if (colour == 0) paintRun(coding, a0, a0 + r2, g.bufferLength);
      a0 += r2;
    } else {
      // P: over b1 to b2, the changing element after it.
      uint32_t b2;
      if (b1 == W) {
        b2 = W;
        deferred = {true, kP};
      } else {
        b2 = b1 + static_cast<uint32_t>(measureRun(reference, b1, static_cast<int32_t>(W - b1)));
      }
      if (colour != 0) paintRun(coding, a0, b2, g.bufferLength);
      a0 = b2;
    }
    if (a0 > W) a0 = W;
    b1 = findB1(reference, a0, colour, W, runs);
    if (a0 >= W) return LineResult::Finished;
  }
}

}  // namespace mirl

#endif  // MIRL_LINECODE_LINE_DECODER_H
