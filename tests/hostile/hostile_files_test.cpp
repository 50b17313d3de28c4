// Hostile files: each is named for what it attacks, loads through the dlopen-loaded module
// with the recording test kernel, and must give its documented result with every block
// freed and the file closed (the sanitizer build checks that nothing is touched outside a
// block: the test kernel hands out blocks of exactly the size asked for).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "linecode/modes.h"
#include "tests/hostile/stream_crafter.h"
#include "tests/support/file_bytes.h"
#include "tests/support/load_harness.h"
#include "tests/support/stream_bits.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {
namespace {

HeaderFields header(uint16_t variant, uint8_t flags = 0) {
  HeaderFields h;
  h.variant = variant;
  h.flags = flags;
  return h;
}

// Loads file and checks what every load must leave behind: nothing held, no bad free.
LoadOutcome loadHostile(const std::vector<uint8_t>& file, const LoadParams& p) {
  TestKernel kernel;
  LoadOutcome out = loadBytes(kernel, file, p);
  EXPECT_EQ(kernel.outstandingBlocks(), 0) << kernel.log();
  EXPECT_EQ(kernel.outstandingFiles(), 0) << kernel.log();
  EXPECT_EQ(kernel.badFrees(), 0);
  return out;
}

std::vector<std::string> rowTexts(const LoadOutcome& out, int width) {
  std::vector<std::string> texts;
  for (const DeliveredRow& r : out.rows) texts.push_back(rowText(r, width));
  return texts;
}

const std::string kOnes16(16, '1');

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A pair value learned from nibble halves must be a pair-model symbol formed from two
// halves; one of 188 or more, or one with an end-of-stream symbol as a half, ends the stream
// where it stands, like a terminator, after the rows already delivered.
TEST(HostileFiles, PairValueOf188AndAboveFromNibbleHalvesEndsTheStream) {
  struct Case {
    const char* name;
    int32_t high, low;
  } cases[] = {{"11 and 12 (188)", 11, 12},
               {"11 and 15", 11, 15},
               {"12 and 0", 12, 0},
               {"15 and 15", 15, 15},
               {"end-of-stream as high half", 64, 0},
               {"end-of-stream as low half after 8 (192)", 8, 64},
               {"end-of-stream as low half after 4 (128, no half all the same)", 4, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCrafter s;
    s.pair(kV0, kV0);  // rows 0 and 1: V0 against all-1 lines
    s.pairFromHalves(c.high, c.low);
    LoadOutcome out = loadHostile(fileBytes(header(0), s.bytes()), {.width = 16, .height = 6});
    EXPECT_EQ(out.result, MIRL_LOAD_TERMINATED);
    EXPECT_EQ(rowTexts(out, 16), (std::vector<std::string>{kOnes16, kOnes16}));
  }
}

// Escaping a value that a model already holds adds another leaf each time; a small model
// has room for 64 additions and a pair model for 188, and the escape after that ends the
// stream where it stands.
// Where every line is all 1 and takes one symbol of the model under attack, the rows
// delivered count the escapes that were accepted.
TEST(HostileFiles, MoreEscapesThanAModelHasRoomForEndTheStream) {
  enum class Attacked { RepeatCount, FirstModeOfContext8, RunOfColour1, Tier2OfColour1, Pair };
  struct Case {
    const char* name;
    Attacked model;
    uint16_t variant;
  } cases[] = {{"repeat-count model", Attacked::RepeatCount, 0},
               {"first-mode model of context 8", Attacked::FirstModeOfContext8, 0},
               {"tier-1 run model of colour 1", Attacked::RunOfColour1, 0},
               {"tier-2 run model of colour 1", Attacked::Tier2OfColour1, 0},
               {"pair model of context 4 (188 leaves)", Attacked::Pair, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCrafter s;
    int accepted = 0;
    switch (c.model) {
      case Attacked::RepeatCount:
        // (V0 repeat, V0 repeat) pairs, each count an escaped 1: one V0, one line.
        s.pair(kV0Repeat, kV0Repeat);
        while (s.escapeAgain(s.repeatModel(), 1, kRepeatLiteralBits)) {
          ++accepted;
          if (accepted % 2 == 0) s.pair(kV0Repeat, kV0Repeat);
        }
        break;
      case Attacked::FirstModeOfContext8:
        // (V0, VL4) pairs keep the mode context at 8; each V0 ends a line and the pending
        // VL4 starts the next, so the rows are not all 1 here and their count is not 64.
        s.pair(kV0, kVL4);
        while (s.escapeAgain(s.modeModel(8, false), kV0, kModeLiteralBits)) {
          ++accepted;
          s.escapeAgain(s.modeModel(8, true), kVL4, kModeLiteralBits);
        }
        break;
      case Attacked::RunOfColour1:
        // (H, H) pairs; every H is a colour-1 run of the whole line, escaped again, and a
        // colour-0 run of 0.
        s.pair(kH, kH);
        while (s.escapeAgain(s.runModel(1, 1), 16, kTier1LiteralBits)) {
          ++accepted;
          s.run(0, 0);
          if (accepted % 2 == 0) s.pair(kH, kH);
        }
        break;
      case Attacked::Tier2OfColour1:
        // As above with a colour-1 run of 32 (tier values 32 and 1, the 1 escaped again).
        s.pair(kH, kH);
        while (true) {
          s.tiers(1, {1, 32, 0, 0});
          if (!s.escapeAgain(s.runModel(1, 2), 1, kTier2LiteralBits)) break;
          ++accepted;
          s.run(0, 0);
          if (accepted % 2 == 0) s.pair(kH, kH);
        }
        break;
      case Attacked::Pair:
        // (V0, V0) escaped again and again in context 4: two lines per pair.
        while (s.pairEscapedAgain(kV0, kV0)) ++accepted;
        break;
    }
    const int room = c.model == Attacked::Pair ? 188 : 64;
    ASSERT_EQ(accepted, room);
    LoadOutcome out =
        loadHostile(fileBytes(header(c.variant), s.bytes()), {.width = 16, .height = 500});
    EXPECT_EQ(out.result, MIRL_LOAD_TERMINATED);
    EXPECT_GE(out.rows.size(), 1u);
    EXPECT_LT(out.rows.size(), 500u);
    if (c.model != Attacked::FirstModeOfContext8) {
      EXPECT_EQ(out.rows.size(), static_cast<size_t>(c.model == Attacked::Pair ? 2 * room : room));
      for (const DeliveredRow& r : out.rows) EXPECT_EQ(rowText(r, 16), kOnes16);
    }
  }
}

// A symbol escaped again as a rescale falls due keeps a second leaf that is never counted;
// a later count would then trade a node with its own parent, and the escape after that
// would split a node that is no longer a leaf. Both files (65535 x 65535) decode a whole
// first line, of colour-1 runs of 1 to 31 (and 33 to 41) pixels each followed by one
// colour-0 pixel and single pixels alternating after them, and break a tier-1 run model in
// the second line: the load ends there as at a terminator, without reading on to the end of
// the file.
TEST(HostileFiles, ACountThatWouldBreakAModelsTreeEndsTheStream) {
  struct Case {
    const char* file;
    std::vector<int> leadingRuns;  // colour-1 runs at the start of row 0
  } cases[] = {{"reescaped-rescaled-31.mirl", {}}, {"reescaped-rescaled-40.mirl", {}}};
  for (int run = 1; run <= 31; ++run) cases[0].leadingRuns.push_back(run);
  cases[1].leadingRuns = cases[0].leadingRuns;
  for (int run = 33; run <= 41; ++run) cases[1].leadingRuns.push_back(run);
  constexpr int kSide = 65535;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string expected;
    for (int run : c.leadingRuns) expected += std::string(run, '1') + '0';
    while (expected.size() < kSide) expected += "10";
    expected.resize(kSide);
    TestKernel kernel;
    const LoadOutcome out =
        loadNamed(std::string(MIRL_FIXTURE_DIR "/") + c.file, {.width = kSide, .height = kSide});
    EXPECT_EQ(kernel.outstandingBlocks(), 0) << kernel.log();
    EXPECT_EQ(kernel.outstandingFiles(), 0) << kernel.log();
    EXPECT_EQ(out.result, MIRL_LOAD_TERMINATED);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(rowText(out.rows[0], kSide), expected);
    // The whole stream fits in the first read after the header; a load that went on with a
    // broken tree asks for more after it.
    int streamReads = 0;
    for (const KernelCall& read : kernel.callsOf(CallKind::Read)) streamReads += read.arg3 >= 24;
    EXPECT_EQ(streamReads, 1) << kernel.log();
  }
}

// H runs that take a0 past the line, past the buffer, or as far as the tiers' end-of-stream
// symbols reach (64 + 32 x (16 x 64 + 64 - 17) = 34336): painting stays inside the buffer of
// bytes per line + 1 bytes (here 3 bytes, 24 pixels), and a second run of 0 after a0 has
// passed W wraps back to W.
TEST(HostileFiles, RunsLongEnoughToWrapPositionsStayInsideTheBuffer) {
  const RunTiers kEndOfStreamTiers{3, 64, 64, 64};
  struct Case {
    const char* name;
    bool startWithVl4;  // VL4 at b1 = W (variant 0): pixels 0-11 set, a0 12, colour 0
    RunTiers first, second;
    const char* row;
  } cases[] = {
      {"colour 0, first run to 18, second run 0", true, tiersForRun(6, 3), tiersForRun(0, 3),
       "1111111111110000"},
      {"colour 0, first run past the buffer", true, tiersForRun(100, 3), tiersForRun(0, 3),
       "1111111111110000"},
      {"colour 0, end-of-stream tiers in both runs", true, kEndOfStreamTiers, kEndOfStreamTiers,
       "1111111111110000"},
      {"colour 1, first run past the buffer", false, tiersForRun(40, 3), tiersForRun(5, 3),
       "1111111111111111"},
      {"colour 1, end-of-stream tiers in both runs", false, kEndOfStreamTiers, kEndOfStreamTiers,
       "1111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCrafter s;
    int32_t colour = 1;
    if (c.startWithVl4) {
      s.pair(kVL4, kH);
      colour = 0;
    } else {
      s.pair(kH, kV0);
    }
    s.tiers(colour, c.first);
    s.tiers(1 - colour, c.second);
    LoadOutcome out =
        loadHostile(fileBytes(header(0), s.bytes()), {.width = 16, .height = 1, .bytesPerLine = 2});
    EXPECT_EQ(out.result, MIRL_LOAD_COMPLETE);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(rowText(out.rows[0], 16), c.row);
  }
}

// A VL mode whose offset exceeds b1 at the start of a line: a1 = b1 - k wraps to a very
// large position, the rest of the buffer is set from a0 = 0, and the line ends.
TEST(HostileFiles, VerticalLeftWrapAroundAtTheStartOfALineEndsTheLine) {
  struct Case {
    const char* name;
    bool referenceStartsWithZero;  // row 0 is 0111... (b1 = 0) instead of 1100... (b1 = 2)
    int32_t mode;
    const char* row0;
  } cases[] = {{"VL4 with b1 = 2", false, kVL4, "1100000000000000"},
               {"VL3 with b1 = 2", false, kVL3, "1100000000000000"},
               {"VL1 with b1 = 0", true, kVL1, "0111111111111111"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCrafter s;
    if (c.referenceStartsWithZero) {
      // H with runs 0 and 1, then V0 to the end of the line.
      s.pair(kH, kV0);
      s.run(1, 0);
      s.run(0, 1);
      s.pair(c.mode, kV0);
    } else {
      // H with runs 2 and 0 (the rest of the line).
      s.pair(kH, c.mode);
      s.run(1, 2);
      s.run(0, 0);
    }
    LoadOutcome out =
        loadHostile(fileBytes(header(0), s.bytes()), {.width = 16, .height = 2, .bytesPerLine = 2});
    EXPECT_EQ(out.result, MIRL_LOAD_COMPLETE);
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(rowText(out.rows[0], 16), c.row0);
    EXPECT_EQ(out.rows[1].bytes, (std::vector<uint8_t>{0xFF, 0xFF}));
  }
}

// A V0 repeat of count 0 is V0 for every remaining step of the image: every later row is
// a copy of the row above, read from no further bits, and the load completes.
TEST(HostileFiles, V0RepeatOfCountZeroRepeatsToTheEndOfTheImage) {
  for (uint16_t variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    StreamCrafter s;
    if (variant >= 2) s.bit(0);  // the flag of pair 0: both rows coded
    s.pair(kH, kV0Repeat);
    s.run(1, 2);
    s.run(0, 0);
    s.repeatCount(0);
    LoadOutcome out =
        loadHostile(fileBytes(header(variant), s.bytes()), {.width = 16, .height = 7});
    EXPECT_EQ(out.result, MIRL_LOAD_COMPLETE);
    ASSERT_EQ(out.rows.size(), 7u);
    // The flags of the later pairs are the zero bits past the end: no pair is flagged.
    for (const DeliveredRow& r : out.rows) EXPECT_EQ(rowText(r, 16), "1100000000000000");
  }
}

// A stream of nothing but end-of-stream symbols, or no stream at all (the buffer's zero
// bytes): the pair model's end-of-stream value 188 is a V0 repeat whose count is the repeat
// model's end-of-stream symbol, 64; after 64 V0s (64 all-1 rows) the pending second mode 12
// ends the stream.
TEST(HostileFiles, OnlyEndOfStreamSymbolsGive64RowsThenTheEnd) {
  struct Case {
    const char* name;
    uint16_t variant;
    std::vector<uint8_t> stream;
  } cases[] = {{"zero bytes, variant 0", 0, std::vector<uint8_t>(12, 0)},
               {"zero bytes, variant 2", 2, std::vector<uint8_t>(12, 0)},
               {"a header and no stream", 0, {}},
               {"a header and no stream, variant 2", 2, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOutcome out =
        loadHostile(fileBytes(header(c.variant), c.stream), {.width = 16, .height = 100});
    EXPECT_EQ(out.result, MIRL_LOAD_TERMINATED);
    ASSERT_EQ(out.rows.size(), 64u);
    for (const DeliveredRow& r : out.rows) EXPECT_EQ(rowText(r, 16), kOnes16);
  }
}

// A line that only the host's bytes past the end of the file can end: row 0 is one V0; row 1
// takes VL1 to a0 = 15 against the all-1 row 0, after which b1 stays at W and every VL mode
// is clamped to a0 = 15, flipping the colour without moving. The pairs (VL4, VL4) of context 8
// soon cost one 0 bit per mode, and the file ends in a whole block of zero bytes. Every one of
// those steps reads its bits, so the module takes them all: past the end, a host that leaves
// the buffer as it was has that block decoded again and again, for as long as it gives
// nothing else. Bytes of the host's own end it: 0xFF walks to an end-of-stream symbol, or to
// an escape whose literal is a terminator. Row 0 stands, result 0, after as many replays of
// the block as the host allowed. The host library gives such bytes past the end of every
// file (damage_analysis_test loads this file through it).
TEST(HostileFiles, ALineOfClampedStepsGoesOnUntilTheHostsBytesEndIt) {
  StreamCrafter s;
  s.pair(kV0, kVL1);
  for (int i = 0; i < 4; ++i) s.pair(kVL4, kVL4);
  const uint64_t before = s.bitCount();
  s.pair(kVL4, kVL4);
  ASSERT_EQ(s.bitCount() - before, 2u);  // each mode is now the single bit 0
  // Bytes per line 2: blocks of 10 bytes. The first holds the pairs above and zero bytes,
  // the second only zero bytes, and it is what the reader keeps delivering past the end.
  std::vector<uint8_t> stream = s.bytes();
  ASSERT_LE(stream.size(), 10u);
  stream.resize(20, 0);
  HeaderFields h = header(0);
  h.height = 2;
  const std::vector<uint8_t> file = fileBytes(h, stream);
  EXPECT_EQ(file, readFile(MIRL_FIXTURE_DIR "/damaged/clamped-past-the-end-w16.mirl"));
  for (const int replays : {0, 1, 1000}) {
    SCOPED_TRACE(testing::Message() << replays << " replays of the last block");
    TestKernel kernel;
    kernel.fillPastEnd(replays + 1, 0xFF);
    LoadOutcome out = loadBytes(kernel, file, {.width = 16, .height = 2, .bytesPerLine = 2});
    EXPECT_EQ(out.result, MIRL_LOAD_TERMINATED);
    EXPECT_EQ(rowTexts(out, 16), (std::vector<std::string>{kOnes16}));
    int emptyReads = 0;
    for (const KernelCall& read : kernel.callsOf(CallKind::Read)) {
      emptyReads += read.arg3 >= static_cast<int64_t>(file.size()) && read.result == 0;
    }
    EXPECT_EQ(emptyReads, replays + 1);
    EXPECT_EQ(kernel.outstandingBlocks(), 0);
    EXPECT_EQ(kernel.outstandingFiles(), 0);
  }
}

struct RowCount {
  TargetBitmap bitmap;
  int32_t rows = 0;
  int32_t wrongRows = 0;
};

// Counts the rows and those whose first width pixels are not all 1, keeping none.
void countRow(TargetBitmap* target, ImageDescription* image, const uint8_t* row, int32_t, int32_t,
              int32_t, uintptr_t) {
  static const std::vector<uint8_t> ones(8192, 0xFF);
  auto* c = reinterpret_cast<RowCount*>(target);
  const size_t wholeBytes = static_cast<size_t>(image->width) / 8;
  const int rest = image->width % 8;
  const uint8_t restMask = static_cast<uint8_t>(0xFF00 >> rest);
  if (std::memcmp(row, ones.data(), wholeBytes) != 0 ||
      (rest != 0 && (row[wholeBytes] & restMask) != restMask)) {
    ++c->wrongRows;
  }
  ++c->rows;
}

// A 65535 x 65535 header and description with a stream of a few bytes: the load makes no
// allocation larger than its input buffer (5 x bytes per line) and decodes every row, in time
// proportional to the rows (the figure is printed; the benchmark judges it).
TEST(HostileFiles, HugeHeaderWithATinyStreamDecodesRowByRow) {
  HeaderFields h = header(0);
  h.width = 65535;
  h.height = 65535;
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    int32_t result, rows;
  } cases[] = {
      // V0 repeat with count 0: V0 for every line, each an all-1 row.
      {"V0 forever",
       [] {
         StreamCrafter s;
         s.pair(kV0Repeat, kV0);
         s.repeatCount(0);
         return s.bytes();
       }(),
       MIRL_LOAD_COMPLETE, 65535},
      {"end-of-stream symbols", std::vector<uint8_t>(4, 0), MIRL_LOAD_TERMINATED, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    kernel.addFile("huge.mirl", fileBytes(h, c.stream));
    ImageDescription image{65535, 65535, 8192, 2, 0, 0};
    RowCount count{{65535}};
    LoadRequest request{};
    request.fileName = "huge.mirl";
    request.image = &image;
    request.rowCallback = countRow;
    request.target = &count.bitmap;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module().load(&request), c.result);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figure   ] %s: %d rows in %.3f s\n", c.name, count.rows, seconds);
    EXPECT_EQ(count.rows, c.rows);
    EXPECT_EQ(count.wrongRows, 0);
    int64_t largest = 0;
    for (const KernelCall& a : kernel.callsOf(CallKind::Allocate)) {
      largest = std::max(largest, a.arg1);
    }
    EXPECT_EQ(largest, 5 * 8192);
    EXPECT_EQ(kernel.outstandingBlocks(), 0);
    EXPECT_EQ(kernel.outstandingFiles(), 0);
  }
}

// Descriptions that cannot be decoded into are refused with -2 before anything is acquired
// or opened: no call reaches the host kernel at all.
TEST(HostileFiles, DescriptionsThatCannotHoldARowAreRefusedBeforeOpening) {
  struct Case {
    const char* name;
    int32_t width, bytesPerLine;
  } cases[] = {{"bytes per line 0", 16, 0},
               {"bytes per line negative", 16, -4},
               {"bytes per line below the width's bytes", 17, 2},
               {"width negative", -1, 4},
               {"5 x bytes per line overflows", 16, 429496730},
               {"bytes per line + 1 overflows", 16, INT32_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    kernel.addFile("f.mirl", fileBytes(header(0), {}));
    ImageDescription image{c.width, 2, c.bytesPerLine, 2, 0, 0};
    RowCount count{{2}};
    LoadRequest request{};
    request.fileName = "f.mirl";
    request.image = &image;
    request.rowCallback = countRow;
    request.target = &count.bitmap;
    EXPECT_EQ(module().load(&request), MIRL_LOAD_BAD_DESCRIPTION);
    EXPECT_EQ(count.rows, 0);
    EXPECT_TRUE(kernel.calls().empty()) << kernel.log();
  }
}

TEST(HostileFiles, MissingRecordsAreRefusedBeforeOpening) {
  TestKernel kernel;
  kernel.addFile("f.mirl", fileBytes(header(0), {}));
  ImageDescription image{16, 2, 2, 2, 0, 0};
  TargetBitmap target{2};
  auto callback = [](TargetBitmap*, ImageDescription*, const uint8_t*, int32_t, int32_t, int32_t,
                     uintptr_t) {};
  struct Case {
    const char* name;
    ImageDescription* image;
    TargetBitmap* target;
    RowCallback rowCallback;
  } cases[] = {{"no image description", nullptr, &target, callback},
               {"no target bitmap", &image, nullptr, callback},
               {"no row callback", &image, &target, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadRequest request{};
    request.fileName = "f.mirl";
    request.image = c.image;
    request.target = c.target;
    request.rowCallback = c.rowCallback;
    EXPECT_EQ(module().load(&request), MIRL_LOAD_BAD_DESCRIPTION);
  }
  EXPECT_EQ(module().load(nullptr), MIRL_LOAD_BAD_DESCRIPTION);
  EXPECT_TRUE(kernel.calls().empty()) << kernel.log();
}

// A sample of our encoder cut at every length: a short header gives -7 and nothing else;
// any longer cut decodes to a result of 1 or 0 (the bit reader delivers stale bytes past
// the end), never more rows than the height, with everything released; the whole file
// gives back every pixel.
TEST(HostileFiles, TruncatedAtEveryLength) {
  BilevelImage image = makeImage(40, 24);
  for (uint32_t y = 0; y < 24; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      const bool stroke = (y % 8 < 6) && (x % 9 == 2 || (x % 9 < 6 && y % 8 == 3));
      setPixelValue(image, x, y, stroke ? 0 : 1);
    }
  }
  EncodeOptions options;
  options.codingVariant = 2;
  const EncodeResult encoded = encodeImage(image, options);
  ASSERT_TRUE(encoded.ok) << encoded.error;
  const std::vector<uint8_t>& whole = encoded.file;
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    TestKernel kernel;
    LoadOutcome out = loadBytes(kernel, cut, {.width = 40, .height = 24});
    EXPECT_EQ(kernel.outstandingBlocks(), 0);
    EXPECT_EQ(kernel.outstandingFiles(), 0);
    if (length < 24) {
      EXPECT_EQ(out.result, MIRL_LOAD_SHORT_HEADER);
      EXPECT_TRUE(out.rows.empty());
      EXPECT_TRUE(kernel.callsOf(CallKind::CreatePalette).empty());
      continue;
    }
    ASSERT_TRUE(out.result == MIRL_LOAD_COMPLETE || out.result == MIRL_LOAD_TERMINATED)
        << out.result;
    EXPECT_EQ(out.result == MIRL_LOAD_COMPLETE, out.rows.size() == 24u);
    EXPECT_LE(out.rows.size(), 24u);
    if (length == whole.size()) {
      ASSERT_EQ(out.rows.size(), 24u);
      for (uint32_t y = 0; y < 24; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
          ASSERT_EQ(pixel(out.rows[y], static_cast<int>(x)), pixelValue(image, x, y));
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirl::test
