// The box filter shared by the server and the viewer loader, against counts taken pixel by
// pixel: shrinking, enlarging, mixed, a region inside the image, counted levels, and the C face
// starting over when a decode gives its rows again.
#include "convert/scaling.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "convert/mirl_scaling.h"

namespace mirl::tool {
namespace {

struct Image {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bits;  // packed rows, leftmost pixel in the most significant bit
  int32_t rowBytes() const { return (width + 7) / 8; }
  const uint8_t* row(int32_t y) const { return bits.data() + size_t(y) * size_t(rowBytes()); }
  int pixel(int32_t x, int32_t y) const { return (row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};

Image randomImage(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  Image image{width, height, {}};
  image.bits.resize(size_t(image.rowBytes()) * size_t(height));
  for (uint8_t& b : image.bits) b = static_cast<uint8_t>(random());
  // Bits past the width are cleared, as the host gives rows.
  for (int32_t y = 0; y < height && width % 8 != 0; ++y) {
    image.bits[size_t(y + 1) * size_t(image.rowBytes()) - 1] &=
        static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
  return image;
}

// The output of the scaler for the spans, fed every row of the image.
std::vector<uint64_t> scaled(const Image& image, const std::vector<Span>& columns,
                             const std::vector<Span>& rows) {
  std::vector<uint64_t> out(columns.size() * rows.size(), UINT64_MAX);
  BoxScaler scaler(columns, rows, [&](int32_t r, const uint64_t* ones) {
    for (size_t c = 0; c < columns.size(); ++c) out[size_t(r) * columns.size() + c] = ones[c];
  });
  for (int32_t y = 0; y < image.height; ++y) scaler.addBits(image.row(y), y);
  EXPECT_TRUE(scaler.finished());
  return out;
}

std::vector<uint64_t> counted(const Image& image, const std::vector<Span>& columns,
                              const std::vector<Span>& rows) {
  std::vector<uint64_t> out;
  for (const Span& r : rows) {
    for (const Span& c : columns) {
      uint64_t ones = 0;
      for (int32_t y = r.start; y < r.end; ++y) {
        for (int32_t x = c.start; x < c.end; ++x) ones += static_cast<uint64_t>(image.pixel(x, y));
      }
      out.push_back(ones);
    }
  }
  return out;
}

TEST(Scaling, SpansCoverTheSourceOnceWhenShrinkingAndOnePixelEachWhenEnlarging) {
  struct Case {
    int32_t from, length, count;
  };
  for (const Case& c : {Case{0, 1700, 425}, Case{0, 1700, 1699}, Case{13, 100, 7}, Case{0, 3, 10},
                        Case{5, 300, 600}, Case{0, 65535, 1}, Case{0, 1, 1}}) {
    const std::vector<Span> spans = evenSpans(c.from, c.length, c.count);
    ASSERT_EQ(spans.size(), size_t(c.count));
    EXPECT_EQ(spans.front().start, c.from);
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_GT(spans[i].end, spans[i].start);
      EXPECT_LE(spans[i].end, c.from + c.length);
      if (c.count <= c.length) {
        // Shrinking: the spans tile the source.
        if (i + 1 < spans.size()) {
          EXPECT_EQ(spans[i].end, spans[i + 1].start);
        }
      } else {
        EXPECT_EQ(spans[i].end - spans[i].start, 1);
      }
    }
    if (c.count <= c.length) {
      EXPECT_EQ(spans.back().end, c.from + c.length);
    }
  }
  const std::vector<Span> blocks = blockSpans(20, 8);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[2].start, 16);
  EXPECT_EQ(blocks[2].end, 20);
}

TEST(Scaling, CountsMatchThePixelsOfEachBox) {
  struct Case {
    int32_t width, height;  // of the image
    int32_t x, y, w, h;     // the region
    int32_t outWidth, outHeight;
  };
  const Image image = randomImage(203, 157, 27);
  for (const Case& c : {Case{203, 157, 0, 0, 203, 157, 50, 40},    // shrink
                        Case{203, 157, 0, 0, 203, 157, 203, 157},  // one to one
                        Case{203, 157, 17, 9, 64, 33, 128, 99},    // enlarge
                        Case{203, 157, 3, 5, 190, 20, 19, 60},     // shrink across, enlarge down
                        Case{203, 157, 200, 150, 3, 7, 1, 1},      // a corner into one pixel
                        Case{203, 157, 0, 0, 203, 157, 1, 1}}) {
    const std::vector<Span> columns = evenSpans(c.x, c.w, c.outWidth);
    const std::vector<Span> rows = evenSpans(c.y, c.h, c.outHeight);
    EXPECT_EQ(scaled(image, columns, rows), counted(image, columns, rows))
        << c.x << "," << c.y << "," << c.w << "," << c.h << " to " << c.outWidth << "x"
        << c.outHeight;
  }
}

TEST(Scaling, BlocksOfWholeBytesCountAsThePixelsDo) {
  // Blocks of 8 and 16 pixels are counted a byte at a time; the last one is cut at the edge,
  // and blocks of 4 are not whole bytes.
  const Image image = randomImage(203, 40, 11);
  for (int32_t factor : {4, 8, 16}) {
    const std::vector<Span> columns = blockSpans(203, factor), rows = blockSpans(40, factor);
    EXPECT_EQ(scaled(image, columns, rows), counted(image, columns, rows)) << factor;
  }
}

TEST(Scaling, LevelCountsAddUpAsThePixelsDo) {
  const Image image = randomImage(100, 70, 5);
  // A level of 4 x 4 blocks, then a box of 2 x 3 level pixels from it.
  const std::vector<Span> blockColumns = blockSpans(100, 4), blockRows = blockSpans(70, 4);
  const std::vector<uint64_t> level = counted(image, blockColumns, blockRows);
  std::vector<uint16_t> narrow(level.begin(), level.end());
  std::vector<uint64_t> got;
  BoxScaler scaler({{2, 4}, {20, 25}}, {{1, 4}, {17, 18}}, [&](int32_t, const uint64_t* ones) {
    got.push_back(ones[0]);
    got.push_back(ones[1]);
  });
  for (int32_t y = 0; y < int32_t(blockRows.size()); ++y) {
    scaler.addCounts(narrow.data() + size_t(y) * blockColumns.size(), y);
  }
  const std::vector<uint64_t> want = counted(image, {{8, 16}, {80, 100}}, {{4, 16}, {68, 70}});
  EXPECT_EQ(got, want);
}

struct Gathered {
  std::vector<uint64_t> ones, area;
  static void take(void* user, int32_t outRow, const uint64_t* ones, const uint64_t* area) {
    auto* g = static_cast<Gathered*>(user);
    for (int c = 0; c < 3; ++c) {
      g->ones[size_t(outRow) * 3 + size_t(c)] = ones[c];
      g->area[size_t(outRow) * 3 + size_t(c)] = area[c];
    }
  }
};

TEST(Scaling, TheCFaceGivesAreasAndStartsOverWhenRowsComeAgain) {
  const Image image = randomImage(31, 20, 9);
  Gathered g{std::vector<uint64_t>(6), std::vector<uint64_t>(6)};
  MirlScaler* scaler = mirlScalerNew(31, 20, 3, 2, &Gathered::take, &g);
  ASSERT_NE(scaler, nullptr);
  // Half the rows of a first pass, then every row again from row 0.
  for (int32_t y = 0; y < 10; ++y) mirlScalerAddRow(scaler, image.bits.data(), y);
  for (int32_t y = 0; y < 20; ++y) mirlScalerAddRow(scaler, image.row(y), y);
  mirlScalerFree(scaler);
  const std::vector<Span> columns = evenSpans(0, 31, 3), rows = evenSpans(0, 20, 2);
  EXPECT_EQ(g.ones, counted(image, columns, rows));
  for (size_t r = 0; r < 2; ++r) {
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(g.area[r * 3 + c], uint64_t(columns[c].end - columns[c].start) *
                                       uint64_t(rows[r].end - rows[r].start));
    }
  }
  EXPECT_EQ(mirlScalerNew(0, 20, 3, 2, &Gathered::take, &g), nullptr);
}

}  // namespace
}  // namespace mirl::tool
