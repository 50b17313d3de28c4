// Stretches of H, H pairs read from zero bits, taken at once, against the same lines decoded
// step by step: after streams that settle the models on H, H pairs and short runs and then
// give zero bytes (as a buffer replayed past the end of a file does), line after line, both
// leave the same pixels, results, set-aside modes, recorded changes, bits read and model
// states, through rescales, line ends, the step limit and changes past what a line keeps.
// The bulk painting is also checked against painting the runs one by one, in buffers of
// exact size (AddressSanitizer catches a stray byte).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linecode/line_decoder.h"
#include "linecode/zero_pairs.h"
#include "tests/filter/load_fixture.h"
#include "tests/linecode/coded_stream.h"
#include "tests/support/file_bytes.h"

namespace mirl {
template <>
inline constexpr bool kTakesZeroPairs<test::LineState> = true;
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
  int terminated = 0;  // by a terminator or the step limit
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
      const LineResult r =
          decodeLine<LineState, false>(coding.data(), reference.data(), g, deferred, plain.state,
                                       referenceChanges, codingChanges);
      ASSERT_EQ(r, LineResult::Finished);
      ASSERT_LT(plain.bitsRead(), 8 * 81920);
      const std::vector<uint8_t>& row = loaded.rows[y].bytes;
      ASSERT_TRUE(std::equal(coding.begin(), coding.begin() + (width + 7) / 8, row.begin()))
          << "row " << y;
      std::swap(reference, coding);
      std::swap(referenceChanges, codingChanges);
    }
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
