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
//
// b1 and b2 come from the changing elements recorded while the reference line was decoded,
// found by moving an index forward as a0 moves, rather than by searching the reference
// line's pixels; when they are not known (the line had too many to keep) the pixels are
// searched, with the same result.
#ifndef MIRL_LINECODE_LINE_DECODER_H
#define MIRL_LINECODE_LINE_DECODER_H

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "linecode/line_changes.h"
#include "linecode/line_runs.h"
#include "linecode/mode_symbols.h"
#include "linecode/modes.h"
#include "linecode/repeated_lines.h"
#include "linecode/run_length.h"
#include "linecode/zero_pairs.h"

namespace mirl {

struct LineGeometry {
  uint32_t width;         // W, pixels
  uint32_t bufferLength;  // bytes per line + 1
  bool lineEndRule;       // coding variant not 0: VL1-VL4 end the line when b1 = W
  int32_t tier3Width;     // 3 or 6
};

enum class LineResult { Finished, Terminated };

// A line takes as many steps as its stream gives. A step that reads no bit either moves a0 on
// by at least one pixel or is one of a few: the mode set aside at the line before, the second
// mode of a pair whose reading took bits, a V0 of a repeat at the line start where b1 = a0.
// So a line of width W takes at most W + 3 steps more than twice those that read bits, and
// no stream keeps a line going without consuming bits. A vertical mode clamped to a0 reads
// its pair and keeps a0 where it is: a step like any other, as often as the stream has it.
// Past the end of the file what ends such a line is what the host delivers there: its bytes
// must come to a terminator or the line end (the host library gives pseudo-random ones).

// The record a line is decoded with, for states that have no line record of their own
// (lineState and finishLine of the decoder state give it one).
template <class State>
inline State& lineState(State& s) {
  return s;
}
template <class State>
inline void finishLine(State& /*line*/, State& /*s*/) {}

// decodeLine on the line's record. kStretches: take stretches of steps at once (H, H pairs
// read from zero bits, whole lines under a V0 repeat); off only to check those paths against
// the steps one by one.
template <class State, bool kStretches = true>
[[gnu::always_inline]] inline LineResult decodeLineWith(uint8_t* coding, const uint8_t* reference,
                                                        const LineGeometry& g,
                                                        DeferredMode& deferred, State& s,
                                                        const LineChanges& referenceChanges,
                                                        LineChanges& codingChanges) {
  // The width the buffer holds, as the load driver guarantees: the reference searches then
  // read words only where the buffer has them, which the compiler can see for itself when
  // the geometry is known.
  const uint32_t W = std::min(g.width, 8 * (g.bufferLength - 1));
  if constexpr (kStretches && kTakesStretches<State>) {
    if (s.mode.repeatCounter != 0 &&
        copyRepeatedLine(coding, reference, W, s.mode, referenceChanges, codingChanges))
        [[unlikely]] {
      return LineResult::Finished;
    }
  }
  const bool known = referenceChanges.count != LineChanges::kUnknown;
  const uint32_t* ref = referenceChanges.at;
  uint32_t k = 0;  // the first of the reference line's changes after a0
  uint32_t j = 0;  // b1's entry
  uint32_t a0 = 0;
  int32_t colour = 1;
  uint32_t b1;
  if (known) {
    b1 = ref[0];
  } else {
    // The imaginary pixel before the line is 1, so a first reference pixel of 0 is a change.
    b1 = pixelAt(reference, 0) != 0
             ? static_cast<uint32_t>(measureRun(reference, 0, static_cast<int32_t>(W)))
             : 0;
  }
  uint32_t* out = codingChanges.at;
  uint32_t n = 0;
  int32_t last = 1;  // the value of the pixel before the coding line's next run
  // Records the run [start, end) of colour c, of which only pixels below W count. (A run
  // whose end wrapped below its start begins past W: the second run of an H after a first
  // run beyond the line end.)
  auto record = [&](uint32_t start, uint32_t end, int32_t c) {
    if (start < (end < W ? end : W) && c != last) {
      if (n < LineChanges::kCapacity) out[n] = start;
      ++n;
      last = c;
    }
  };
  ReferenceRuns runs;
  for (;;) {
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
      record(a0, a1, colour);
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
      record(a0, a1, colour);
      colour ^= 1;
      a0 = a1;
    } else if (m == kH) {
      HorizontalRuns hr = decodeHorizontalRuns(s, g.tier3Width, colour);
      if (hr.second == kRefusedSymbol) return LineResult::Terminated;
      const uint32_t r1 = static_cast<uint32_t>(hr.first);
      if (colour != 0) paintRun(coding, a0, a0 + r1, g.bufferLength);
      record(a0, a0 + r1, colour);
      a0 += r1;
      // A second run of 0 is the rest of the line (wrapping when a0 is already past W).
      const uint32_t r2 = hr.second == 0 ? W - a0 : static_cast<uint32_t>(hr.second);
      if (colour == 0) paintRun(coding, a0, a0 + r2, g.bufferLength);
      record(a0, a0 + r2, colour ^ 1);
      a0 += r2;
      if constexpr (kStretches && kTakesStretches<State>) {
        if (a0 < W && mayTakeZeroPairs(s, deferred)) [[unlikely]] {
          uint8_t mask;
          int32_t position;
          readerPlace(s, mask, position);
          const ZeroPairs z =
              takeZeroPairs(s.models, s.inputBuffer, s.bufferSize, position, mask, colour, W - a0);
          if (z.units != 0) {
            setReaderPlace(s, z.mask, z.position);
            // Each H paints its two runs and records two changes (the run before them was
            // of the other colour, so both are changes); `last` ends as it began.
            const auto f = static_cast<uint32_t>(z.first);
            const auto h = static_cast<uint32_t>(z.second);
            const uint32_t periods = 2 * z.units;
            paintZeroPairs(coding, a0, f, h, periods, colour, g.bufferLength);
            uint32_t i = 0;
            for (; i < periods && n < LineChanges::kCapacity; ++i, a0 += f + h) {
              out[n++] = a0;
              if (n < LineChanges::kCapacity) out[n] = a0 + f;
              ++n;
            }
            n += 2 * (periods - i);
            a0 += (periods - i) * (f + h);
          }
        }
      }
    } else {
      // P: over b1 to b2, the changing element after it.
      uint32_t b2;
      if (b1 == W) {
        b2 = W;
        deferred = {true, kP};
      } else if (known) {
        b2 = ref[j + 1];
      } else {
        b2 = b1 + static_cast<uint32_t>(measureRun(reference, b1, static_cast<int32_t>(W - b1)));
      }
      if (colour != 0) paintRun(coding, a0, b2, g.bufferLength);
      record(a0, b2, colour);
      a0 = b2;
    }
    if (a0 >= W) {
      codingChanges.total = n;
      if (n > LineChanges::kCapacity) {
        codingChanges.count = LineChanges::kUnknown;
      } else {
        codingChanges.count = n;
        out[n] = out[n + 1] = out[n + 2] = W;
      }
      return LineResult::Finished;
    }
    if (known) {
      // Mostly a0 passed none or one or two of the reference line's changes: two steps
      // without a branch, then the loop for the rest.
      k += ref[k] <= a0 ? 1u : 0u;
      k += ref[k] <= a0 ? 1u : 0u;
      while (ref[k] <= a0) ++k;
      // Even entries begin runs of 0: b1 for colour 1.
      j = k + ((k & 1) ^ static_cast<uint32_t>(colour ^ 1));
      b1 = ref[j];
    } else {
      b1 = findB1(reference, a0, colour, W, runs);
    }
  }
}

// Decodes the coding line (its first bytes-per-line bytes already cleared) against the
// reference line. Paints only inside the buffer. When the reference line's changes are known
// they give b1 and b2; the coding line's changes are recorded into codingChanges.
template <class State, bool kStretches = true>
LineResult decodeLine(uint8_t* coding, const uint8_t* reference, const LineGeometry& g,
                      DeferredMode& deferred, State& s, const LineChanges& referenceChanges,
                      LineChanges& codingChanges) {
  auto&& line = lineState(s);
  using Line = std::remove_reference_t<decltype(line)>;
  // The deferred mode too is the line's own copy, which can stay in registers.
  DeferredMode lineDeferred = deferred;
  const LineResult result = decodeLineWith<Line, kStretches>(coding, reference, g, lineDeferred,
                                                             line, referenceChanges, codingChanges);
  finishLine(line, s);
  deferred = lineDeferred;
  return result;
}

// decodeLine against a reference line whose changes are not known, recording none.
template <class State>
LineResult decodeLine(uint8_t* coding, const uint8_t* reference, const LineGeometry& g,
                      DeferredMode& deferred, State& s) {
  LineChanges unknown;
  LineChanges unused;
  return decodeLine(coding, reference, g, deferred, s, unknown, unused);
}

}  // namespace mirl

#endif  // MIRL_LINECODE_LINE_DECODER_H
