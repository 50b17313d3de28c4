#include "serve/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "convert/scaling.h"
#include "convert/writer_support.h"
#include "host/damage_analysis.h"

namespace mirl::serve {
namespace {

using tool::BoxScaler;
using tool::Span;

// Writes the scaler's output rows into the picture as grey or bitonal values.
class Painter {
 public:
  Painter(Picture& picture, std::vector<uint64_t> widths, std::vector<uint64_t> heights,
          bool bitonal)
      : picture_(picture),
        widths_(std::move(widths)),
        heights_(std::move(heights)),
        bitonal_(bitonal) {}
  void operator()(int32_t outRow, const uint64_t* ones) {
    uint8_t* out = picture_.pixels.data() + size_t(outRow) * size_t(picture_.width);
    const uint64_t h = heights_[outRow];
    for (int32_t c = 0; c < picture_.width; ++c) {
      const uint64_t area = widths_[c] * h;
      out[c] =
          bitonal_ ? (tool::mostlyOnes(ones[c], area) ? 255 : 0) : tool::coverage(ones[c], area);
    }
  }

 private:
  Picture& picture_;
  std::vector<uint64_t> widths_, heights_;
  bool bitonal_;
};

std::vector<uint64_t> lengths(const std::vector<Span>& spans) {
  std::vector<uint64_t> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.push_back(static_cast<uint64_t>(s.end - s.start));
  return out;
}

// The level pixels a span of source pixels overlaps, each with the share of its block that
// lies inside the span.
struct Overlap {
  int32_t index;
  double share;
};

std::vector<std::vector<Overlap>> overlaps(const std::vector<Span>& spans, int32_t factor,
                                           int32_t pageSize) {
  std::vector<std::vector<Overlap>> out(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    const int64_t from = spans[i].start, to = spans[i].end;
    for (int64_t l = from / factor; l * factor < to; ++l) {
      const int64_t blockStart = l * factor;
      const int64_t blockEnd = std::min<int64_t>(blockStart + factor, pageSize);
      const int64_t inside = std::min(to, blockEnd) - std::max(from, blockStart);
      if (inside > 0) {
        out[i].push_back({static_cast<int32_t>(l), static_cast<double>(inside) /
                                                       static_cast<double>(blockEnd - blockStart)});
      }
    }
  }
  return out;
}

// Each output pixel from the level pixels its box overlaps, each weighted by the share of its
// block inside the box: exact when the box's edges lie on the level's grid (the tiles of
// scale factors at or above the level's), within a level pixel otherwise.
void paintFromLevel(const Level& level, const std::vector<Span>& columns,
                    const std::vector<Span>& rows, int32_t pageWidth, int32_t pageHeight,
                    bool bitonal, Picture& picture) {
  const auto across = overlaps(columns, level.factor, pageWidth);
  const auto down = overlaps(rows, level.factor, pageHeight);
  for (size_t r = 0; r < rows.size(); ++r) {
    uint8_t* out = picture.pixels.data() + r * size_t(picture.width);
    const double height = rows[r].end - rows[r].start;
    for (size_t c = 0; c < columns.size(); ++c) {
      double ones = 0;
      for (const Overlap& y : down[r]) {
        for (const Overlap& x : across[c]) {
          const double count =
              level.wide ? level.row16(y.index)[x.index] : level.row8(y.index)[x.index];
          ones += count * x.share * y.share;
        }
      }
      const double area = height * (columns[c].end - columns[c].start);
      out[c] =
          bitonal
              ? (2 * ones >= area ? 255 : 0)
              : static_cast<uint8_t>(std::min(255.0, std::floor((255 * ones + area / 2) / area)));
    }
  }
}

// Feeds the rows of a decode to the scaler and stops the decode once the scaler is done.
class RegionSink : public RowSink {
 public:
  RegionSink(BoxScaler& scaler, std::atomic<bool>& stop) : scaler_(scaler), stop_(stop) {}
  void begin(const RowFormat& format) override { colours_ = tool::ColourMap(format, false); }
  void row(const uint8_t* pixels, int32_t index) override {
    if (index < scaler_.firstRow()) return;
    scaler_.addBits(colours_.map(pixels), index);
    if (scaler_.finished()) stop_ = true;
  }
  void end() override {}

 private:
  BoxScaler& scaler_;
  std::atomic<bool>& stop_;
  tool::ColourMap colours_;
};

}  // namespace

Picture renderRegion(const DecodedPage& page, const ImagePlan& plan, const PageSource& source) {
  Picture picture;
  picture.width = plan.width;
  picture.height = plan.height;
  picture.pixels.assign(size_t(plan.width) * size_t(plan.height), 255);
  const Rect& r = plan.region;
  const bool bitonal = plan.quality == Quality::Bitonal;
  std::vector<Span> columns = tool::evenSpans(r.x, r.width, plan.width);
  std::vector<Span> rows = tool::evenSpans(r.y, r.height, plan.height);

  if (page.whole) {
    if (plan.width == r.width && plan.height == r.height) {
      // One source pixel to one output pixel: the bits as they are, eight at a time.
      static const auto kExpanded = [] {
        std::array<std::array<uint8_t, 8>, 256> table{};
        for (int b = 0; b < 256; ++b) {
          for (int i = 0; i < 8; ++i) table[b][i] = ((b >> (7 - i)) & 1) ? 255 : 0;
        }
        return table;
      }();
      const int shift = r.x & 7;
      for (int32_t y = 0; y < r.height; ++y) {
        const uint8_t* bits = page.row(r.y + y) + (r.x >> 3);
        uint8_t* out = picture.pixels.data() + size_t(y) * size_t(plan.width);
        int32_t x = 0;
        for (; x + 8 <= r.width; x += 8) {
          const uint8_t* at = bits + (x >> 3);
          // Eight pixels from here on end inside the row, so at[1] is read only when needed.
          const auto byte =
              static_cast<uint8_t>(shift == 0 ? at[0] : (at[0] << shift) | (at[1] >> (8 - shift)));
          std::memcpy(out + x, kExpanded[byte].data(), 8);
        }
        for (; x < r.width; ++x) {
          const int32_t at = r.x + x;
          out[x] = ((page.row(r.y + y)[at >> 3] >> (7 - (at & 7))) & 1) ? 255 : 0;
        }
      }
      return picture;
    }
    Painter paint(picture, lengths(columns), lengths(rows), bitonal);
    BoxScaler scaler(std::move(columns), std::move(rows), std::ref(paint));
    for (int32_t y = scaler.firstRow(); y < scaler.endRow(); ++y) scaler.addBits(page.row(y), y);
    return picture;
  }

  // The coarsest level whose blocks are no larger than an output pixel.
  const double across = static_cast<double>(r.width) / plan.width;
  const double down = static_cast<double>(r.height) / plan.height;
  const Level* level = nullptr;
  for (const Level& l : page.levels) {
    if (l.factor <= across + 1e-9 && l.factor <= down + 1e-9) level = &l;
  }
  if (level != nullptr) {
    paintFromLevel(*level, columns, rows, page.width, page.height, bitonal, picture);
    return picture;
  }

  // Finer than any level: decode the file again, keeping only what the region needs.
  Painter paint(picture, lengths(columns), lengths(rows), bitonal);
  BoxScaler scaler(std::move(columns), std::move(rows), std::ref(paint));
  std::atomic<bool> stop{false};
  RegionSink sink(scaler, stop);
  DecodeSlots::Turn turn(*source.slots);
  try {
    const LoadReport report =
        decodeFile(*source.module, source.path, source.summary, sink, {}, &stop);
    if (report.status == LoadStatus::Failed) throw HostError(source.path + ": " + report.message);
  } catch (const LoadCancelled&) {
    // Stopped once the region's last row was in.
  }
  if (!scaler.finished()) throw HostError(source.path + ": the decode ended before the region");
  return picture;
}

Picture orient(Picture picture, bool mirror, int rotation) {
  const int32_t w = picture.width, h = picture.height;
  if (mirror) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = picture.pixels.data() + size_t(y) * size_t(w);
      std::reverse(row, row + w);
    }
  }
  if (rotation == 0) return picture;
  if (rotation == 180) {
    std::reverse(picture.pixels.begin(), picture.pixels.end());
    return picture;
  }
  Picture turned;
  turned.width = h;
  turned.height = w;
  turned.pixels.resize(picture.pixels.size());
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = picture.pixels.data() + size_t(y) * size_t(w);
    for (int32_t x = 0; x < w; ++x) {
      // Clockwise: (x, y) goes to (h - 1 - y, x); anticlockwise (270) to (y, w - 1 - x).
      const size_t to = rotation == 90 ? size_t(x) * size_t(h) + size_t(h - 1 - y)
                                       : size_t(w - 1 - x) * size_t(h) + size_t(y);
      turned.pixels[to] = row[x];
    }
  }
  return turned;
}

}  // namespace mirl::serve
