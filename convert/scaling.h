// Box filtering of bilevel rows into coverage: each output pixel covers a box of source pixels
// and gets the count of pixels of value 1 in it, with the box's area. Grey is that share of
// the box (the palette colours mixed in proportion), bitonal is the share thresholded at one
// half. The rows come in order and only counts for one output row are kept, so a whole page
// is never needed: the viewer loader scales pages as they decode, the server cuts and scales
// tiles from decoded pages and builds reduced levels of pages too big to keep.
//
// An axis is a list of spans: output pixel i covers source positions [start, end). Spans
// from evenSpans never overlap; when the output is larger than the source (upscaling), each
// span is one source pixel and neighbouring output pixels can share it.
#ifndef MIRL_CONVERT_SCALING_H
#define MIRL_CONVERT_SCALING_H

#include <cstdint>
#include <functional>
#include <vector>

namespace mirl::tool {

struct Span {
  int32_t start = 0;
  int32_t end = 0;  // past the last source position, above start
};

// `count` output pixels over source positions [from, from + length): pixel i starts at
// from + floor(i * length / count) and ends where the next starts, or one position on when
// the next starts at the same place.
std::vector<Span> evenSpans(int32_t from, int32_t length, int32_t count);
// Blocks of `factor` positions over [0, length), the last one cut at length.
std::vector<Span> blockSpans(int32_t length, int32_t factor);

// Pixels of value 1 among columns [from, to) of a packed row (leftmost pixel in the most
// significant bit).
uint64_t countOnes(const uint8_t* row, int32_t from, int32_t to);

// Gathers output rows from source rows given in order. The source may be packed bits or a
// reduced level of counts (each level pixel counting the ones of a block of the page).
class BoxScaler {
 public:
  // Called for each finished output row with the ones of every output pixel. Output rows
  // that share their source span (upscaling) are each given.
  using Emit = std::function<void(int32_t outRow, const uint64_t* ones)>;

  // columns and rows are in the units of the rows fed (pixels, or level pixels).
  BoxScaler(std::vector<Span> columns, std::vector<Span> rows, Emit emit);

  int32_t outWidth() const { return static_cast<int32_t>(columns_.size()); }
  int32_t outHeight() const { return static_cast<int32_t>(rows_.size()); }
  // The source rows the output needs: [firstRow(), endRow()).
  int32_t firstRow() const { return rows_.empty() ? 0 : rows_.front().start; }
  int32_t endRow() const { return rows_.empty() ? 0 : rows_.back().end; }
  bool finished() const { return next_ >= outHeight(); }

  // Source row y of packed bits; rows outside the spans are ignored.
  void addBits(const uint8_t* row, int32_t y);
  // Source row y of a level: one count per level column.
  template <typename Count>
  void addCounts(const Count* counts, int32_t y) {
    if (!take(y)) return;
    for (size_t c = 0; c < columns_.size(); ++c) {
      uint64_t sum = 0;
      for (int32_t x = columns_[c].start; x < columns_[c].end; ++x) sum += counts[x];
      ones_[c] += sum;
    }
    finishRow(y);
  }
  // Starts over from the first output row (a decode that gives its rows again).
  void restart();

 private:
  bool take(int32_t y);
  void finishRow(int32_t y);

  std::vector<Span> columns_;
  std::vector<Span> rows_;
  Emit emit_;
  std::vector<uint64_t> ones_;
  int32_t next_ = 0;        // the output row being gathered
  int32_t wholeBytes_ = 0;  // bytes of every column but the last, when all are whole bytes
};

// The 8-bit share of a box that is of value 1, rounded: 255 * ones / area.
inline uint8_t coverage(uint64_t ones, uint64_t area) {
  return static_cast<uint8_t>((255 * ones + area / 2) / area);
}
// At least half of the box is of value 1.
inline bool mostlyOnes(uint64_t ones, uint64_t area) {
  return 2 * ones >= area;
}

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_SCALING_H
