// Stretches of steps taken at once against the same lines decoded step by step: H, H pairs
// read from zero bits (after streams that settle the models on H, H pairs and short runs and
// then give zero bytes, as a buffer replayed past the end of a file does), and whole lines
// under a V0 repeat (after lines of few and of more changes than a line keeps, with repeats
// that end before, at and after a line's end). Line after line, both leave the same pixels,
// results, set-aside modes, recorded changes, bits read, mode state and models. The bulk
// painting and the change count are also checked against the plain forms, in buffers of
// exact size (AddressSanitizer catches a stray byte).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "linecode/line_decoder.h"
#include "linecode/repeated_lines.h"
#include "linecode/zero_pairs.h"
#include "tests/filter/load_fixture.h"
#include "tests/linecode/coded_stream.h"
#include "tests/support/file_bytes.h"

namespace mirl {
template <>
inline constexpr bool kTakesStretches<test::LineState> = true;
}  // namespace mirl

namespace mirl::test {
namespace {

template <int32_t S>
bool sameModel(const AdaptiveModel<S>& a, const AdaptiveModel<S>& b) {
  return a.nodeCount == b.nodeCount &&
         std::memcmp(a.leafIndex, b.leafIndex, sizeof a.leafIndex) == 0 &&
         std::memcmp(a.nodes, b.nodes, sizeof(ModelNode) * static_cast<size_t>(a.nodeCount)) == 0;
}

bool sameModels(const ModelSet& a, const ModelSet& b) {
  for (int i = 0; i < 12; ++i) {
    if (!sameModel(a.small[i], b.small[i]) || !sameModel(a.pair[i], b.pair[i])) return false;
  }
  return true;
}

struct Decodes {
  int lines = 0;       // lines decoded
  int terminated = 0;  // by a terminator
};

// Decodes up to maxLines lines of the stream with zero pairs taken at once and step by step,
// comparing after every line. Both start from the same all-1 line above the first.
Decodes compareDecodes(const std::vector<uint8_t>& stream, uint32_t width, bool lineEndRule,
                       int maxLines) {
  TestKernel kernel;
  CodedStream fast(kernel, stream);
  CodedStream plain(kernel, stream);
  const uint32_t length = (width + 7) / 8 + 1;
  const LineGeometry g{width, length, lineEndRule, 3};
  std::vector<uint8_t> referenceA(length, 0xFF), codingA(length);
  std::vector<uint8_t> referenceB(length, 0xFF), codingB(length);
  LineChanges referenceA_changes, codingA_changes, referenceB_changes, codingB_changes;
  setNoChanges(referenceA_changes, width);
  setNoChanges(referenceB_changes, width);
  DeferredMode deferredA, deferredB;
  Decodes d;
  for (int line = 0; line < maxLines; ++line) {
    SCOPED_TRACE(testing::Message() << "line " << line << " of width " << width);
    std::fill(codingA.begin(), codingA.end(), 0);
    std::fill(codingB.begin(), codingB.end(), 0);
    const LineResult a =
        decodeLine<LineState, true>(codingA.data(), referenceA.data(), g, deferredA, fast.state,
                                    referenceA_changes, codingA_changes);
    const LineResult b =
        decodeLine<LineState, false>(codingB.data(), referenceB.data(), g, deferredB, plain.state,
                                     referenceB_changes, codingB_changes);
    ++d.lines;
    EXPECT_EQ(a, b);
    EXPECT_EQ(codingA, codingB);
    EXPECT_EQ(deferredA.set, deferredB.set);
    if (deferredA.set && deferredB.set) {
      EXPECT_EQ(deferredA.mode, deferredB.mode);
    }
    EXPECT_EQ(fast.bitsRead(), plain.bitsRead());
    EXPECT_EQ(std::memcmp(&fast.state.mode, &plain.state.mode, sizeof(ModeState)), 0);
    EXPECT_EQ(codingA_changes.count, codingB_changes.count);
    if (a == LineResult::Finished && codingA_changes.count == codingB_changes.count &&
        codingA_changes.count != LineChanges::kUnknown) {
      EXPECT_EQ(std::memcmp(codingA_changes.at, codingB_changes.at,
                            sizeof(uint32_t) * (codingA_changes.count + 3)),
                0);
    }
    EXPECT_TRUE(sameModels(fast.models(), plain.models()));
    if (testing::Test::HasFailure()) break;
    if (a == LineResult::Terminated) {
      ++d.terminated;
      break;
    }
    std::swap(referenceA, codingA);
    std::swap(referenceB, codingB);
    std::swap(referenceA_changes, codingA_changes);
    std::swap(referenceB_changes, codingB_changes);
  }
  return d;
}

// A stream that teaches the models H, H pairs with runs `first` and `second` of the colour at
// a0 and the other, or lengths from them by the digits of `spread` in turn (runs of weights
// such that zero bits walk deeper than one level, to a leaf that a node off the path weighs
// a little more than, so that the counts soon exchange nodes), and, with
// `noise`, a few other modes and runs between them; then it ends: the zero bytes after it are
// what the decoder reads on.
std::vector<uint8_t> settlingStream(int pairs, int32_t first, int32_t second, const char* spread,
                                    int32_t colour, int noise, uint32_t seed, size_t zeroBytes) {
  const std::string cycle = spread;
  std::mt19937 rng(seed);
  ModeWriter w;
  for (int i = 0; i < pairs; ++i) {
    if (noise > 0 && static_cast<int>(rng() % 100) < noise) {
      const int32_t m = static_cast<int32_t>(rng() % 9);  // a vertical mode
      w.pair(m, kH);
      w.run(colour, static_cast<int32_t>(rng() % 40));
      w.run(1 - colour, 1 + static_cast<int32_t>(rng() % 40));
      continue;
    }
    w.pair(kH, kH);
    for (int h = 0; h < 2; ++h) {
      const int32_t more = cycle[static_cast<size_t>(2 * i + h) % cycle.size()] - '0';
      w.run(colour, first + more);
      w.run(1 - colour, second + more);
    }
  }
  std::vector<uint8_t> bytes = w.bytes();
  bytes.resize(bytes.size() + zeroBytes, 0);
  return bytes;
}

struct Case {
  const char* name;
  uint32_t width;
  int pairs;
  int32_t first, second;
  const char* spread;
  int32_t colour;
  int noise;  // per cent of pairs that are something else
  bool lineEndRule;
  size_t zeroBytes;
  int lines;
};

TEST(ZeroPairs, DecodeAsStepByStep) {
  const Case cases[] = {
      // Runs of 1 and 1 on wide lines: more changes than a line keeps, many units per line.
      {"ones, wide", 4099, 200, 1, 1, "0", 1, 0, true, 6000, 40},
      {"ones, no line-end rule", 4099, 200, 1, 1, "0", 1, 0, false, 6000, 40},
      // Narrow lines: a line ends every few units, pairs span line ends.
      {"narrow", 37, 300, 2, 3, "0", 1, 0, true, 3000, 400},
      {"one byte", 8, 300, 1, 2, "0", 1, 0, true, 2000, 400},
      // Periods that are not powers of two, longest runs of tier 1.
      {"odd period", 1000, 500, 3, 4, "0", 1, 0, true, 8000, 200},
      {"long runs", 5000, 500, 31, 17, "0", 1, 0, true, 8000, 100},
      // Trained near the rescale threshold: units stop before it, the step after rescales.
      {"through rescales", 2048, 9000, 1, 1, "0", 1, 0, true, 40000, 300},
      // Other modes between the pairs: trees where zero bits lead elsewhere, or only part way.
      // Runs of about equal weight: walks two or more levels deep, units cut short by the
      // first count that would exchange a node.
      {"spread", 1500, 600, 1, 1, "00000111222", 1, 0, true, 8000, 200},
      {"spread wider", 999, 900, 2, 4, "0000000111112222333", 1, 0, true, 8000, 200},
      {"noisy", 777, 3000, 2, 1, "0", 1, 10, true, 10000, 300},
      {"noisier", 600, 3000, 1, 5, "0", 1, 40, true, 10000, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> stream =
        settlingStream(c.pairs, c.first, c.second, c.spread, c.colour, c.noise, 11, c.zeroBytes);
    const Decodes d = compareDecodes(stream, c.width, c.lineEndRule, c.lines);
    EXPECT_GE(d.lines, 2);
  }
}

// Random bytes, then zeros, then random again: whatever the models learned, both agree.
TEST(ZeroPairs, DecodeAsStepByStepAfterRandomBits) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<uint8_t> stream(200 + rng() % 2000);
    for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
    stream.resize(stream.size() + 4000, 0);
    for (int i = 0; i < 300; ++i) stream.push_back(static_cast<uint8_t>(rng()));
    const uint32_t widths[] = {1, 7, 64, 333, 2500};
    compareDecodes(stream, widths[trial % 5], trial % 3 != 0, 300);
    if (testing::Test::HasFailure()) return;
  }
}

// Loads the stream as a variant-1 file of width x height through the dlopen-loaded module and
// compares every row with the lines decoded step by step from the same stream (with
// `withinStream`, while those take only the stream's own bits).
void moduleDecodesAsStepByStep(const std::vector<uint8_t>& stream, uint16_t width, uint16_t height,
                               bool withinStream) {
  HeaderFields header;
  header.width = width;
  header.height = height;
  header.variant = 1;
  LoadParams params;
  params.width = width;
  params.height = height;
  const LoadRecord loaded = runLoad(fileBytes(header, stream), params);
  ASSERT_EQ(loaded.result, MIRL_LOAD_COMPLETE);
  ASSERT_EQ(loaded.rows.size(), height);

  TestKernel kernel;
  CodedStream plain(kernel, stream);
  const uint32_t length = (width + 7u) / 8u + 1u;
  const LineGeometry g{width, length, true, 3};
  std::vector<uint8_t> reference(length, 0xFF), coding(length);
  LineChanges referenceChanges, codingChanges;
  setNoChanges(referenceChanges, width);
  DeferredMode deferred;
  for (uint16_t y = 0; y < height; ++y) {
    std::fill(coding.begin(), coding.end(), 0);
    const LineResult r = decodeLine<LineState, false>(coding.data(), reference.data(), g, deferred,
                                                      plain.state, referenceChanges, codingChanges);
    ASSERT_EQ(r, LineResult::Finished);
    if (withinStream) {
      ASSERT_LT(plain.bitsRead(), 8 * static_cast<int64_t>(stream.size()));
    }
    const std::vector<uint8_t>& row = loaded.rows[y].bytes;
    ASSERT_TRUE(std::equal(coding.begin(), coding.begin() + (width + 7) / 8, row.begin()))
        << "row " << y;
    std::swap(reference, coding);
    std::swap(referenceChanges, codingChanges);
  }
}

// Through the module: a file whose coded data is five bytes and then zeros (the start of a
// hostile file that keeps a 65535 x 65535 page busy for most of a minute) gives the rows the
// lines decoded step by step give, line after line, for as long as its zero bytes last.
TEST(ZeroPairs, TheModuleDecodesAsStepByStep) {
  const std::vector<uint8_t> start = {0xE5, 0x83, 0x05, 0x76, 0x21};
  for (const uint16_t width : {uint16_t{4099}, uint16_t{65535}}) {
    SCOPED_TRACE(width);
    // As many rows as the file's own bytes decode into (past them the two readers' buffers
    // hold different bytes).
    const uint16_t height = width == 65535 ? 6 : 100;
    std::vector<uint8_t> stream = start;
    stream.resize(81920, 0);
    moduleDecodesAsStepByStep(stream, width, height, true);
  }
}

// A file whose second row takes 5 V0, then 100 VL4 clamped to a0 (each read from the stream,
// none moving a0, the colour flipping at each), then H with runs 0 and 0: through the module
// it is whole, result 1 with both rows, as the lines decoded step by step give them from the
// file's own bits.
TEST(ClampedSteps, TheModuleDecodesAsStepByStep) {
  std::ifstream in(MIRL_FIXTURE_DIR "/clamped-steps-w16.mirl", std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(file.size(), 50u);
  const std::vector<uint8_t> stream(file.begin() + 24, file.end());
  HeaderFields header;
  header.width = 16;
  header.height = 2;
  header.variant = 1;
  ASSERT_EQ(fileBytes(header, stream), file);
  moduleDecodesAsStepByStep(stream, 16, 2, true);
}

// A content line of H steps (runs of colour 1 and 0 from `runs` in turn, the last H's second
// run the rest of the line), then a pair with a V0 repeat of `count`, then random bits. The
// first line is H steps from the line start: its changes are those of the runs.
std::vector<uint8_t> repeatStream(uint32_t width, const std::vector<int32_t>& runs, int32_t count,
                                  uint32_t seed) {
  ModeWriter w;
  uint32_t a0 = 0;
  size_t i = 0;
  auto next = [&] { return runs[i++ % runs.size()]; };
  while (true) {
    const int32_t r1 = next(), r2 = next();
    const bool last = a0 + static_cast<uint32_t>(r1 + r2) + 64 >= width;
    w.pair(kH, last ? kV0Repeat : kH);
    w.run(1, r1);
    w.run(0, last ? 0 : r2);
    if (last) break;
    a0 += static_cast<uint32_t>(r1 + r2);
    const int32_t r3 = next(), r4 = next();
    w.run(1, r3);
    w.run(0, r4);
    a0 += static_cast<uint32_t>(r3 + r4);
  }
  w.count(count);
  std::vector<uint8_t> bytes = w.bytes();
  std::mt19937 rng(seed);
  for (int b = 0; b < 400; ++b) bytes.push_back(static_cast<uint8_t>(rng()));
  return bytes;
}

TEST(RepeatedLines, DecodeAsStepByStep) {
  const struct {
    const char* name;
    uint32_t width;
    std::vector<int32_t> runs;
  } lines[] = {
      {"few changes", 300, {20, 31, 7, 9}},
      {"one change a run", 61, {1, 2, 3}},
      // More changes than a line keeps: the copy counts them from the pixels.
      {"beyond what a line keeps", 4099, {1, 1, 2, 1}},
      {"beyond, odd width", 3001, {1, 3}},
  };
  for (const auto& line : lines) {
    // Counts that end the repeat inside the first copied line, at its end and past it; 0
    // repeats to the end of the image, 64 is the count model's end-of-stream symbol.
    for (int32_t count = 0; count <= 64; ++count) {
      SCOPED_TRACE(testing::Message() << line.name << ", count " << count);
      const std::vector<uint8_t> stream =
          repeatStream(line.width, line.runs, count, static_cast<uint32_t>(count));
      const Decodes d = compareDecodes(stream, line.width, count % 2 == 0, 40);
      EXPECT_GE(d.lines, 2);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A repeat from the first step of the image: the first line copied is the all-1 line above
// the first row, whose bytes are all 1 past the width too; the rows keep those pixels clear.
TEST(RepeatedLines, FromTheFirstLine) {
  for (const uint32_t width : {1u, 61u, 64u, 100u}) {
    for (const int32_t count : {0, 1, 2, 5, 64}) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", count " << count);
      ModeWriter w;
      w.pair(kV0Repeat, kV0);
      w.count(count);
      std::vector<uint8_t> stream = w.bytes();
      std::mt19937 rng(static_cast<uint32_t>(width + count));
      for (int b = 0; b < 200; ++b) stream.push_back(static_cast<uint8_t>(rng()));
      compareDecodes(stream, width, true, 30);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(RepeatedLines, ChangesCountedAsPixelByPixel) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 2000; ++trial) {
    const auto width = static_cast<uint32_t>(1 + rng() % 700);
    std::vector<uint8_t> line((width + 7) / 8);
    const uint32_t density = rng() % 4;
    for (uint32_t x = 0; x < width; ++x) {
      const bool flip = density == 0 ? rng() % 2 != 0 : rng() % (8u << density) == 0;
      const int32_t before = x == 0 ? 1 : pixelAt(line.data(), x - 1);
      if ((before != 0) != flip) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    uint64_t plain = 0;
    int32_t before = 1;
    for (uint32_t x = 0; x < width; ++x) {
      plain += pixelAt(line.data(), x) != before ? 1 : 0;
      before = pixelAt(line.data(), x);
    }
    ASSERT_EQ(countChanges(line.data(), width, ~uint64_t{0}), plain) << "width " << width;
    // With a bound, at least the bound is reached before the count stops.
    const uint64_t enough = rng() % (plain + 2);
    const uint64_t bounded = countChanges(line.data(), width, enough);
    ASSERT_TRUE(bounded == plain || (bounded > enough && bounded <= plain)) << width;
  }
}

// Through the module: a first line of runs of 1 and 1, then a V0 repeat to the end of the
// image (a file of 10 KB that decodes into two billion V0 steps at 65535 x 65535), gives the
// rows the lines decoded step by step give.
TEST(RepeatedLines, TheModuleDecodesAsStepByStep) {
  for (const uint16_t width : {uint16_t{4099}, uint16_t{65535}}) {
    SCOPED_TRACE(width);
    const uint16_t height = width == 65535 ? 4 : 40;
    const std::vector<uint8_t> stream = repeatStream(width, {1}, 0, 1);
    moduleDecodesAsStepByStep(stream, width, height, false);
  }
}

// The painting of many periods at once against the runs one by one.
TEST(ZeroPairs, PaintAsRunByRun) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 3000; ++trial) {
    const auto f = static_cast<uint32_t>(1 + rng() % 31);
    const auto h = static_cast<uint32_t>(1 + rng() % 31);
    const auto periods = static_cast<uint32_t>(1 + rng() % 300);
    const auto a0 = static_cast<uint32_t>(rng() % 200);
    const int32_t colour = static_cast<int32_t>(rng() % 2);
    const uint32_t end = a0 + periods * (f + h);
    const uint32_t length = end / 8 + 1 + static_cast<uint32_t>(rng() % 3);
    // The pixels before a0 already painted somehow; those from a0 on still 0.
    std::vector<uint8_t> bulk(length), one(length);
    for (uint32_t x = 0; x < a0; ++x) {
      if (rng() % 2 != 0) bulk[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    one = bulk;
    paintZeroPairs(bulk.data(), a0, f, h, periods, colour, length);
    for (uint32_t i = 0; i < periods; ++i) {
      const uint32_t x = a0 + i * (f + h) + (colour != 0 ? 0 : f);
      paintRun(one.data(), x, x + (colour != 0 ? f : h), length);
    }
    ASSERT_EQ(bulk, one) << "f " << f << " h " << h << " periods " << periods << " a0 " << a0
                         << " colour " << colour;
  }
}

}  // namespace
}  // namespace mirl::test
