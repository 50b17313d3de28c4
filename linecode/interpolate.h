// Skipped-line interpolation: the first row of a flagged pair, synthesised from the row
// above (R) and the coded row below (K). Where R and K agree the row takes their value;
// where they differ it keeps pixel value 1, except along the slanting ends of runs of 0
// pixels, where the end of the run is placed between those of the two rows.
#ifndef MIRL_LINECODE_INTERPOLATE_H
#define MIRL_LINECODE_INTERPOLATE_H

#include <cstdint>

namespace mirl {

// Fills the first bytesPerLine bytes of C; the byte after them is left as it was. R and K
// are only read.
void interpolateLine(const uint8_t* R, const uint8_t* K, uint8_t* C, uint32_t width,
                     uint32_t bytesPerLine);

// The rule at an interior position x where R and K differ: D is the line tested for a run of
// 0 pixels around x, B the other line. Only clears pixels of C.
void edgeRule(const uint8_t* D, const uint8_t* B, uint32_t x, uint8_t* C);

// The same result pixel by pixel, straight from the rule; kept as the reference that the
// byte-wise interpolateLine is checked against.
void interpolateLineByPixel(const uint8_t* R, const uint8_t* K, uint8_t* C, uint32_t width,
                            uint32_t bytesPerLine);

}  // namespace mirl

#endif  // MIRL_LINECODE_INTERPOLATE_H
