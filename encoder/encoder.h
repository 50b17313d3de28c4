// The encoder: a bilevel image in, a complete MIRL Proprietary file out. It is the exact
// inverse of the decoder and is built from the decoder's own pieces: the same adaptive models
// and weight updates, the same order of taking modes (repeat, deferred, pending, new pair),
// the same line rules and the same interpolation.
#ifndef MIRL_ENCODER_ENCODER_H
#define MIRL_ENCODER_ENCODER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirl {

// Rows of pixel values, eight to a byte, leftmost pixel in the most significant bit, each
// row `stride` bytes (at least (width + 7) / 8). Pixel value 1 is the colour every line
// starts with; the palette polarity decides whether it shows white or black.
struct BilevelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  std::vector<uint8_t> pixels;
};

// Makes an image of the given size with every pixel value 0 and a stride of (width + 7) / 8.
BilevelImage makeImage(uint32_t width, uint32_t height);
int pixelValue(const BilevelImage& image, uint32_t x, uint32_t y);
void setPixelValue(BilevelImage& image, uint32_t x, uint32_t y, int value);

enum class Tier3Width { Automatic, Narrow, Wide };  // Narrow: 3-bit escapes, Wide: 6-bit

struct EncodeOptions {
  // false: pixel value 0 is black and 1 white; true: the reverse.
  bool zeroIsWhite = false;
  // The two-bit orientation field (0 to 3) of the flags byte; 0 and 1 read as orientation 2.
  uint8_t orientationBits = 0;
  // 0: no per-pair flags, VL modes run on at the line end; 1: no flags, line-end rule;
  // 2 and above: a flag bit per pair lets a row be synthesised by interpolation.
  // 1 is the default: on document pages it writes the smallest lossless files (the flag
  // bits of variant 2 cost more than the rows that interpolation reproduces exactly save).
  uint16_t codingVariant = 1;
  // Automatic: 6-bit tier-3 escapes only when some run needs them.
  Tier3Width tier3 = Tier3Width::Automatic;
  // With a coding variant of 2 or more: leave a pair's first row out when interpolation
  // reproduces it with at most this many pixels wrong. 0 is lossless.
  uint32_t maxSkippedRowErrors = 0;
  // Searches each line for its cheapest coding instead of choosing modes as T.6 does: prices
  // from the models of a first, T.6-style encoding, then from those of each search before,
  // keeping the smallest file. Some tens of times slower (the image is held in memory and
  // searched two to five times) and 2-9 % smaller on document pages, more on scans; the
  // decoder reads the files as any other.
  bool best = false;
};

struct EncodeStatistics {
  uint64_t codedLines = 0;
  uint64_t interpolatedRows = 0;
  uint64_t modes = 0;
  uint64_t streamBits = 0;
  int32_t tier3Width = 3;
};

struct EncodeResult {
  bool ok = false;
  std::string error;  // why the image cannot be written, with the row and column
  std::vector<uint8_t> file;
  EncodeStatistics statistics;
};

EncodeResult encodeImage(const BilevelImage& image, const EncodeOptions& options);

// Fills `row` with the (width + 7) / 8 bytes of row y, laid out as BilevelImage rows; false
// when the row cannot be read. Rows are asked for in order from 0; with automatic tier-3
// widths a second time from 0 when some run needs the wide escapes.
using RowReader = std::function<bool(uint32_t y, uint8_t* row)>;

// Encodes an image row by row, holding a few rows and the output, never the whole image.
EncodeResult encodeRows(uint32_t width, uint32_t height, const RowReader& readRow,
                        const EncodeOptions& options);

}  // namespace mirl

#endif  // MIRL_ENCODER_ENCODER_H
