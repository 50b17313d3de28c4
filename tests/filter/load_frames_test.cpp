// The frame loop of whole loads: line pairs and their per-pair flag bits by coding variant,
// the single-row last pair, the rows delivered and their flags, terminators in either line
// of a pair, heights of 0 and below, and what the header's flags byte hands to the host.
// Streams are written bit by bit; fresh models code escape as 1 and end-of-stream as 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/filter/load_fixture.h"

namespace mirl::test {
namespace {

// Row 0 of 16 pixels against the all-1 line: the pair (H, V0) learned through the nibble
// model, an H whose colour-1 run is 5 and whose colour-0 run is 0, the rest of the line.
constexpr const char* kRow0 = "1 1 1001 00 0100  1 000101  1 000000 ";
const std::string kRow0Pixels = "1111100000000000";
// Row 1 against row 0: the pending V0 (no bits) ends the 1-run at 5; the pair (H, V0) again,
// now 01 in its model; H from colour 0 with runs 0 (01) and 5 (01); then the pending V0.
constexpr const char* kRow1 = "01  01 01 ";
const std::string kRow1Pixels = "1111111111000000";
// Row 2 against row 1: (H, V0) once more, 1 by now, with runs 5 (1) and 0 (1).
constexpr const char* kRow2 = "1  1 1 ";
// Row 0 again but with the pair (H, 12): the terminator waits as the pending second mode
// and ends the stream at the first step of the next coded line.
constexpr const char* kRow0ThenEnd = "1 1 1001 00 1100  1 000101  1 000000 ";
// (H, 12) with runs 5 and 3: the line is not finished when the terminator is taken.
constexpr const char* kEndInsideLine = "1 1 1001 00 1100  1 000101  1 000011 ";

const std::string kAllOne(16, '1');

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) s += p;
  return s;
}

struct FrameCase {
  const char* name;
  uint16_t variant;
  int32_t height;
  int32_t targetRows;
  std::string bits;
  int32_t result;
  std::vector<std::string> rows;
  std::vector<int32_t> flags;
  int refills;
};

TEST(LoadFrames, WholeLoads) {
  const FrameCase cases[] = {
      {"height 0 reads no bit", 2, 0, 0, cat({kRow0, kRow1}), 1, {}, {}, 0},
      {"negative height reads no bit", 2, -3, 0, cat({kRow0, kRow1}), 1, {}, {}, 0},
      {"height 1 reads no flag bit", 2, 1, 1, kRow0, 1, {kRow0Pixels}, {15}, 1},
      {"height 1 of a taller bitmap", 65535, 1, 5, kRow0, 1, {kRow0Pixels}, {7}, 1},
      {"variant 0 reads no flag bit",
       0,
       2,
       2,
       cat({kRow0, kRow1}),
       1,
       {kRow0Pixels, kRow1Pixels},
       {7, 11},
       1},
      {"variant 1 reads no flag bit",
       1,
       2,
       2,
       cat({kRow0, kRow1}),
       1,
       {kRow0Pixels, kRow1Pixels},
       {7, 11},
       1},
      {"variant 2 flag 0 codes both lines",
       2,
       2,
       2,
       cat({"0", kRow0, kRow1}),
       1,
       {kRow0Pixels, kRow1Pixels},
       {7, 11},
       1},
      {"variant 65535 flag 0",
       65535,
       2,
       2,
       cat({"0", kRow0, kRow1}),
       1,
       {kRow0Pixels, kRow1Pixels},
       {7, 11},
       1},
      // The synthesised row comes first; below the all-1 line it is all 1.
      {"flagged pair", 2, 2, 2, cat({"1", kRow0}), 1, {kAllOne, kRow0Pixels}, {7, 11}, 1},
      {"height 3: a flag bit before pair 0 only",
       2,
       3,
       3,
       cat({"0", kRow0, kRow1, kRow2}),
       1,
       {kRow0Pixels, kRow1Pixels, kRow0Pixels},
       {7, 3, 11},
       1},
      {"bitmap shorter than the image",
       0,
       3,
       2,
       cat({kRow0, kRow1, kRow2}),
       1,
       {kRow0Pixels, kRow1Pixels, kRow0Pixels},
       {7, 11, 3},
       1},
      {"bitmap taller than the image",
       0,
       3,
       10,
       cat({kRow0, kRow1, kRow2}),
       1,
       {kRow0Pixels, kRow1Pixels, kRow0Pixels},
       {7, 3, 3},
       1},
      {"terminator at the start of the second line",
       0,
       2,
       2,
       kRow0ThenEnd,
       0,
       {kRow0Pixels},
       {7},
       1},
      {"terminator inside the first line of a pair",
       2,
       2,
       2,
       cat({"0", kEndInsideLine}),
       0,
       {},
       {},
       1},
      {"terminator inside the coded line of a flagged pair",
       2,
       4,
       4,
       cat({"1", kEndInsideLine}),
       0,
       {},
       {},
       1},
      {"terminator inside the single-row last pair", 0, 1, 1, kEndInsideLine, 0, {}, {}, 1},
      // Only the zero bytes of the input buffer follow the header: the first pair is the
      // pair model's end-of-stream (a V0 repeat, then the terminator 12), the repeat count
      // the count model's end-of-stream, 64: 64 all-1 rows, then the end.
      {"header only: the zero-filled buffer", 0, 66, 66, "", 0,
       std::vector<std::string>(64, kAllOne),
       [] {
         std::vector<int32_t> f(64, 3);
         f[0] = 7;
         return f;
       }(),
       1},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFields header;
    header.variant = c.variant;
    LoadRecord r = runLoad(header, c.bits, LoadParams{16, c.height, 2, c.targetRows, 2});
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(rowTexts(r, 16), c.rows);
    EXPECT_EQ(rowFlags(r), c.flags);
    for (size_t i = 0; i < r.rows.size(); ++i) EXPECT_EQ(r.rows[i].index, int32_t(i));
    EXPECT_EQ(refillCount(r), c.refills);
  }
}

// A wrong magic and version byte do not matter to the load, nor do bytes 4 to 19.
TEST(LoadFrames, AHeaderThatIdentificationRefusesDecodesAllTheSame) {
  HeaderFields header;
  header.magic[0] = 'X';
  header.magic[3] = '?';
  header.version = 9;
  header.width = 3;
  header.height = 700;
  header.unnamedFill = 0xEE;
  LoadRecord r = runLoad(header, cat({kRow0, kRow1}), LoadParams{16, 2, 2, 2, 2});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(rowTexts(r, 16), (std::vector<std::string>{kRow0Pixels, kRow1Pixels}));
}

// A line of width 0 takes one mode: the first pair's V0 (the pending V0 is the second row's).
TEST(LoadFrames, RowsOfWidthZeroAreDeliveredCleared) {
  LoadRecord r = runLoad(HeaderFields{}, "1 1 0100 01", LoadParams{0, 2, 1, 2, 2});
  EXPECT_EQ(r.result, 1);
  ASSERT_EQ(r.rows.size(), 2u);
  for (const Row& row : r.rows) EXPECT_EQ(row.bytes, std::vector<uint8_t>{0});
}

// Rows are delivered straight from the line buffers: coded lines alternate between A and B,
// a synthesised row comes from C, and no row is a copy.
TEST(LoadFrames, RowsComeFromTheLineBuffersWhichSwapRoles) {
  struct Case {
    const char* name;
    uint16_t variant;
    int32_t height;
    std::string bits;
    std::string buffers;  // the line buffer of each row, A, B or C
  };
  const Case cases[] = {
      {"coded pairs and a single last row", 0, 3, cat({kRow0, kRow1, kRow2}), "ABA"},
      {"a flagged pair", 2, 2, cat({"1", kRow0}), "CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderFields header;
    header.variant = c.variant;
    LoadRecord r = runLoad(header, c.bits, LoadParams{16, c.height, 2, c.height, 2});
    ASSERT_EQ(r.result, 1);
    std::vector<const void*> blocks;
    for (const KernelCall& call : r.calls) {
      if (call.kind == CallKind::Allocate) blocks.push_back(call.pointer);
    }
    ASSERT_EQ(blocks.size(), size_t(kStateBlocks + 3));
    std::string seen;
    for (const Row& row : r.rows) {
      char name = '?';
      for (int k = 0; k < 3; ++k) {
        if (row.buffer == blocks[kStateBlocks + k]) name = static_cast<char>('A' + k);
      }
      seen += name;
    }
    EXPECT_EQ(seen, c.buffers);
  }
}

// The flags byte gives the orientation and the palette entries, created with the
// description's palette size; the palette value goes back into the description.
TEST(LoadFrames, OrientationAndPaletteFromTheFlagsByte) {
  struct Case {
    uint8_t flags;
    int32_t orientation;
    bool zeroIsBlack;
  };
  const Case cases[] = {{0x00, 2, true}, {0x01, 2, false}, {0x08, 2, false},
                        {0x10, 2, true}, {0x20, 0, true},  {0x3F, 0, false}};
  const std::vector<uint8_t> black = {0, 0, 0, 0};
  const std::vector<uint8_t> white = {255, 255, 255, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags));
    HeaderFields header;
    header.flags = c.flags;
    LoadRecord r = runLoad(header, kRow0, LoadParams{16, 1, 2, 1, 7});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.image.orientation, c.orientation);
    const KernelCall* palette = nullptr;
    for (const KernelCall& call : r.calls) {
      if (call.kind == CallKind::CreatePalette) palette = &call;
    }
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette->arg2, 7);
    std::vector<uint8_t> entries = c.zeroIsBlack ? black : white;
    const std::vector<uint8_t>& second = c.zeroIsBlack ? white : black;
    entries.insert(entries.end(), second.begin(), second.end());
    EXPECT_EQ(palette->palette, entries);
    EXPECT_EQ(r.image.palette, static_cast<HostPalette>(palette->result));
    // The pixels are values, whatever colours they show.
    EXPECT_EQ(rowTexts(r, 16), std::vector<std::string>{kRow0Pixels});
  }
}

}  // namespace
}  // namespace mirl::test
