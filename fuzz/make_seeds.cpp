// Writes the seed corpora of the fuzz targets, every file made by our encoder:
//   <dir>/load/        encoded files with a description of the load after them
//   <dir>/info/        encoded files and headers with one field changed
//   <dir>/round_trip/  inputs of the round-trip target, one per pixel source and option set
//   <dir>/model/       operation sequences of the model target, for both model sizes
// Usage: make_seeds <dir>. The files are small enough to keep in the repository.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "entropy/counted_walk.h"
#include "entropy/model_encoding.h"
#include "linecode/modes.h"
#include "tests/hostile/stream_crafter.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

void put32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

struct Sample {
  std::string name;
  mirl::BilevelImage image;
  mirl::EncodeOptions options;
};

mirl::BilevelImage pattern(uint32_t w, uint32_t h, int kind) {
  mirl::BilevelImage image = mirl::makeImage(w, h);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int v = 1;
      switch (kind) {
        case 0:
          v = 1;
          break;  // blank
        case 1:
          v = 0;
          break;  // all 0
        case 2:
          v = (x / 3 + y / 2) % 2;
          break;  // slanted stripes
        case 3:
          v = (x + y) % 2;
          break;  // checker
        case 4:
          seed = seed * 1103515245 + 12345;
          v = (seed >> 16) % 7 != 0;
          break;   // noise
        case 5: {  // text-like boxes
          uint32_t line = y % 12, col = x % 7;
          v = !(line < 8 && (col == 1 || (col <= 4 && (line == 0 || line == 4))));
          break;
        }
        case 6:
          v = !((x > w / 4 && x < 3 * w / 4) && (y > h / 4 && y < 3 * h / 4));
          break;
        case 7:
          v = !(x * h / w == y || x == 0 || x + 1 == w);
          break;  // diagonal and edges
      }
      mirl::setPixelValue(image, x, y, v);
    }
  }
  return image;
}

// Model target inputs: a configuration byte, the operation bytes and the bits decodes read.
struct ModelInput {
  uint8_t config;
  Bytes ops;
  Bytes bits;
};

Bytes modelBytes(const ModelInput& in) {
  const size_t n = in.ops.size();
  Bytes b = {in.config, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  b.insert(b.end(), in.ops.begin(), in.ops.end());
  b.insert(b.end(), in.bits.begin(), in.bits.end());
  return b;
}

constexpr uint8_t kDecode = 0, kCountLast = 1, kCount = 2, kLearn = 3, kDecodeAndCount = 4,
                  kRescale = 7, kPairDecodeAndCount = 12;

// Count operations of symbol c, n times in all, each as large a run as one operation makes.
void countOps(Bytes& ops, int32_t c, int64_t n) {
  while (n > 0) {
    int e = 3;
    while (e > 0 && (int64_t{1} << (2 * e)) > n) --e;
    const int64_t unit = int64_t{1} << (2 * e);
    const int64_t a = std::min<int64_t>(4, n / unit);
    ops.push_back(static_cast<uint8_t>(kCount | (a - 1) << 2 | e << 4));
    ops.push_back(static_cast<uint8_t>(c));
    n -= a * unit;
  }
}

// Decodes of symbols as a page makes them, each counted at once: the bits our encoder writes
// for them, escapes and literals included.
template <int32_t S>
ModelInput decoderLike(int32_t literalBits, uint32_t seed) {
  mirl::AdaptiveModel<S> m;
  mirl::initModel(m);
  mirl::BitWriter w;
  ModelInput in{static_cast<uint8_t>((S == 64 ? 0 : 1) | literalBits << 1), {}, {}};
  for (int k = 0; k < 400; ++k) {
    seed = seed * 1103515245 + 12345;
    const uint32_t r = (seed >> 16) % 100;
    const int32_t c = r < 50   ? static_cast<int32_t>(r % 3)
                      : r < 97 ? static_cast<int32_t>(r % 17)
                               : S;  // now and then the end-of-stream symbol
    mirl::encodeSymbol(m, w, c, literalBits);
    mirl::updateWeights(m, c);
    in.ops.push_back(kDecode);
    in.ops.push_back(kCountLast);
  }
  in.bits = w.bytes;
  return in;
}

// The decoder's decodes and counts in one: symbols of the model (small), or pair values with
// their halves through a small model (pair), as our encoder writes them.
template <int32_t S>
ModelInput decodeAndCount(int32_t literalBits, uint32_t seed) {
  mirl::AdaptiveModel<S> m;
  mirl::SmallModel nibble;
  mirl::initModel(m);
  mirl::initModel(nibble);
  mirl::BitWriter w;
  ModelInput in{static_cast<uint8_t>((S == 64 ? 0 : 1) | literalBits << 1), {}, {}};
  for (int k = 0; k < 600; ++k) {
    seed = seed * 1103515245 + 12345;
    const uint32_t r = (seed >> 16) % 100;
    const int32_t c = r < 60 ? static_cast<int32_t>(r % 5) : static_cast<int32_t>(r % 40);
    if constexpr (S == 64) {
      mirl::encodeSymbol(m, w, c, literalBits);
      in.ops.push_back(kDecodeAndCount);
    } else {
      mirl::encodePairValue(m, nibble, w, 16 * (c % 11) + c % 7);
      in.ops.push_back(kPairDecodeAndCount);
    }
    mirl::updateWeights(m, S == 64 ? c : 16 * (c % 11) + c % 7);
  }
  in.bits = w.bytes;
  return in;
}

// From a model 40 counts short of the rescale threshold: (learnedTwice) symbol 2 learned
// again just as the rescale falls due, so that its second leaf keeps weight 0, and then the
// end-of-stream symbol counted, the count the model refuses; otherwise counts past the
// threshold and early rescales.
template <int32_t S>
ModelInput atTheThreshold(bool learnedTwice) {
  ModelInput in{static_cast<uint8_t>((S == 64 ? 0 : 1) | 6 << 1 | 0x80), {}, {}};
  countOps(in.ops, 0, 40);
  if (learnedTwice) {
    in.ops.insert(in.ops.end(), {kLearn, 2, kCount, 2, kCount, static_cast<uint8_t>(S)});
  } else {
    countOps(in.ops, 1, 100);
    in.ops.insert(in.ops.end(), {kRescale, kCount, 3, kRescale, kDecode, kCountLast});
  }
  return in;
}

// A fresh model that learns 5 twice, counting it at once each time, and goes on counting:
// far from a rescale the second leaf is counted like any other and nothing is refused.
template <int32_t S>
ModelInput learnedTwiceEarly() {
  ModelInput in{static_cast<uint8_t>((S == 64 ? 0 : 1) | 6 << 1), {}, {}};
  in.ops.insert(in.ops.end(), {kLearn, 5, kCount, 5, kLearn, 9, kCount, 9, kLearn, 5, kCount, 5});
  countOps(in.ops, 9, 30);
  countOps(in.ops, 5, 20);
  countOps(in.ops, S, 10);
  return in;
}

// Every literal learned, then one more: the model is full and refuses it.
template <int32_t S>
ModelInput full() {
  ModelInput in{static_cast<uint8_t>((S == 64 ? 0 : 1) | 8 << 1), {}, {}};
  for (int32_t c = 0; c <= S; ++c) {
    in.ops.push_back(kLearn);
    in.ops.push_back(static_cast<uint8_t>(c % S));
    in.ops.push_back(kCount);
    in.ops.push_back(static_cast<uint8_t>(c % S));
  }
  in.ops.push_back(kLearn);
  in.ops.push_back(7);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  for (const char* t : {"load", "info", "round_trip", "model"}) fs::create_directories(root / t);

  const char* kinds[] = {"blank", "zero", "stripes", "checker", "noise", "text", "box", "diagonal"};
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {7, 3}, {16, 2}, {33, 9}, {64, 24}, {200, 12}};
  const uint16_t variants[] = {0, 1, 2};
  int count = 0;
  for (int kind = 0; kind < 8; ++kind) {
    for (const Size& size : sizes) {
      if ((kind + size.w) % 2 == 0 && size.w > 7) continue;  // a spread, not every combination
      for (uint16_t variant : variants) {
        mirl::EncodeOptions o;
        o.codingVariant = variant;
        o.zeroIsWhite = kind % 2 == 1;
        o.tier3 = size.w >= 200 ? mirl::Tier3Width::Wide : mirl::Tier3Width::Automatic;
        o.orientationBits = static_cast<uint8_t>(kind % 4);
        o.maxSkippedRowErrors = variant >= 2 && kind == 5 ? 2 : 0;
        mirl::EncodeResult r = encodeImage(pattern(size.w, size.h, kind), o);
        if (!r.ok) {
          std::fprintf(stderr, "encoder: %s\n", r.error.c_str());
          return 1;
        }
        const std::string name = std::string(kinds[kind]) + "-" + std::to_string(size.w) + "x" +
                                 std::to_string(size.h) + "-v" + std::to_string(variant);
        Bytes load = r.file;
        const int32_t bpl = static_cast<int32_t>((size.w + 7) / 8);
        put32(load, static_cast<int32_t>(size.w));
        put32(load, static_cast<int32_t>(size.h));
        put32(load, bpl);
        put32(load, static_cast<int32_t>(size.h));
        load.push_back(static_cast<uint8_t>(count % 3 == 0 ? 1 : 0));
        writeFile(root / "load" / (name + ".bin"), load);
        if (variant == 2) writeFile(root / "info" / (name + ".mirl"), r.file);
        ++count;
      }
    }
  }

  // Loads whose descriptions take the other paths: refused, out of memory, a failed open,
  // a short header, a tall image cut by the budget, no rows, a one-row target.
  mirl::EncodeOptions plain;
  Bytes file = encodeImage(pattern(16, 4, 2), plain).file;
  struct Description {
    const char* name;
    int32_t width, height, bpl, target;
    uint8_t control;
    size_t fileBytes;
  } descriptions[] = {
      {"bpl-zero", 16, 4, 0, 4, 0, file.size()},
      {"bpl-small", 17, 4, 2, 4, 0, file.size()},
      {"bpl-overflow", 16, 4, 0x1999999A, 4, 0, file.size()},
      {"width-negative", -1, 4, 2, 4, 0, file.size()},
      {"oom-input", 16, 4, 0x100000, 4, 0, file.size()},
      {"oom-model", 16, 4, 2, 4, 5 << 2, file.size()},
      {"oom-line-c", 16, 4, 2, 4, 28 << 2, file.size()},
      {"open-fails", 16, 4, 2, 4, 2, file.size()},
      {"short-header", 16, 4, 2, 4, 0, 23},
      {"no-stream", 16, 4, 2, 4, 0, 24},
      {"tall", 16, 0x7FFFFFFF, 2, 4, 0, file.size()},
      {"height-zero", 16, 0, 2, 4, 0, file.size()},
      {"height-negative", 16, -3, 2, 4, 0, file.size()},
      {"target-one", 16, 4, 2, 1, 0, file.size()},
      {"wide-bpl", 16, 4, 40, 4, 1, file.size()},
  };
  for (const Description& d : descriptions) {
    Bytes load(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(d.fileBytes));
    put32(load, d.width);
    put32(load, d.height);
    put32(load, d.bpl);
    put32(load, d.target);
    load.push_back(d.control);
    writeFile(root / "load" / (std::string(d.name) + ".bin"), load);
  }

  // Crafted streams that reach the refusals and wrap-arounds of damaged files, so that the
  // fuzzer starts next to them: a pair value from nibble halves of 188 or more, more escapes
  // than a model holds, runs past the buffer, a VL offset past b1 at a line start, a V0
  // repeat of 0, a line that would never finish.
  auto hostile = [&root](const char* name, uint16_t variant, const Bytes& stream, int32_t width,
                         int32_t height, int32_t bpl) {
    Bytes load = {'M',
                  'I',
                  'R',
                  'L',
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0,
                  static_cast<uint8_t>(width),
                  static_cast<uint8_t>(width >> 8),
                  static_cast<uint8_t>(height),
                  static_cast<uint8_t>(height >> 8),
                  1,
                  0,
                  static_cast<uint8_t>(variant),
                  static_cast<uint8_t>(variant >> 8)};
    load.insert(load.end(), stream.begin(), stream.end());
    put32(load, width);
    put32(load, height);
    put32(load, bpl);
    put32(load, height);
    load.push_back(0);
    writeFile(root / "load" / (std::string("hostile-") + name + ".bin"), load);
  };
  using namespace mirl;
  {
    test::StreamCrafter c;
    c.pair(kV0, kV0);
    c.pairFromHalves(11, 12);
    hostile("pair-value-188", 0, c.bytes(), 16, 6, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kV0Repeat, kV0Repeat);
    for (int i = 1; c.escapeAgain(c.repeatModel(), 1, kRepeatLiteralBits); ++i) {
      if (i % 2 == 0) c.pair(kV0Repeat, kV0Repeat);
    }
    hostile("repeat-model-full", 0, c.bytes(), 16, 100, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kV0, kVL4);
    while (c.escapeAgain(c.modeModel(8, false), kV0, kModeLiteralBits)) {
      c.escapeAgain(c.modeModel(8, true), kVL4, kModeLiteralBits);
    }
    hostile("mode-model-full", 0, c.bytes(), 16, 300, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kH, kH);
    for (int i = 1; c.escapeAgain(c.runModel(1, 1), 16, kTier1LiteralBits); ++i) {
      c.run(0, 0);
      if (i % 2 == 0) c.pair(kH, kH);
    }
    hostile("run-model-full", 0, c.bytes(), 16, 100, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kH, kH);
    for (int i = 1;; ++i) {
      c.tiers(1, {1, 32, 0, 0});
      if (!c.escapeAgain(c.runModel(1, 2), 1, kTier2LiteralBits)) break;
      c.run(0, 0);
      if (i % 2 == 0) c.pair(kH, kH);
    }
    hostile("tier2-model-full", 0, c.bytes(), 16, 100, 2);
  }
  {
    test::StreamCrafter c;
    while (c.pairEscapedAgain(kV0, kV0)) {
    }
    hostile("pair-model-full", 0, c.bytes(), 16, 400, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kVL4, kH);
    c.tiers(0, {3, 64, 64, 64});
    c.tiers(1, {3, 64, 64, 64});
    hostile("runs-past-the-buffer", 0, c.bytes(), 16, 3, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kH, kVL4);
    c.run(1, 2);
    c.run(0, 0);
    hostile("vl4-wrap-at-line-start", 1, c.bytes(), 16, 4, 2);
  }
  {
    test::StreamCrafter c;
    c.bit(0);
    c.pair(kH, kV0Repeat);
    c.run(1, 2);
    c.run(0, 0);
    c.repeatCount(0);
    hostile("v0-repeat-of-0", 2, c.bytes(), 16, 9, 2);
  }
  {
    test::StreamCrafter c;
    c.pair(kV0, kVL1);
    for (int i = 0; i < 5; ++i) c.pair(kVL4, kVL4);
    Bytes stream = c.bytes();
    stream.resize(20, 0);
    hostile("line-never-finishes", 0, stream, 16, 4, 2);
  }
  hostile("end-of-stream-only", 2, Bytes(16, 0), 16, 200, 2);

  // Headers with one field changed, for fltInfo.
  struct HeaderEdit {
    const char* name;
    size_t offset;
    uint8_t value;
  } edits[] = {{"magic", 0, 'X'},           {"version-2", 20, 2},    {"orientation-2", 21, 0x20},
               {"orientation-3", 21, 0x30}, {"width-max", 16, 0xFF}, {"height-max", 19, 0xFF}};
  for (const HeaderEdit& e : edits) {
    Bytes b = file;
    b[e.offset] = e.value;
    if (e.offset == 16) b[17] = 0xFF;
    if (e.offset == 19) b[18] = 0xFF;
    writeFile(root / "info" / (std::string("header-") + e.name + ".mirl"), b);
  }
  writeFile(root / "info" / "header-short.mirl", Bytes(file.begin(), file.begin() + 23));

  // Round-trip inputs: width, height, options, allowance, extra bytes, source, pixels.
  struct Trip {
    const char* name;
    Bytes bytes;
  } trips[] = {
      {"raw-small", {15, 0, 7, 0x00, 0, 0, 0, 0xF0, 0x0F, 0xAA, 0x55, 0x00, 0xFF, 0x3C, 0xC3}},
      {"runs-wide", {0xFF, 0x01, 20, 0x0A, 0, 1, 1, 5, 70, 130, 200, 3, 255, 9, 64, 1, 2}},
      {"runs-narrow", {99, 0, 30, 0x09, 0, 2, 1, 40, 41, 42, 43, 44, 45, 190, 1, 1, 1}},
      {"edges", {63, 0, 40, 0x02, 0, 0, 2, 10, 60, 61, 62, 130, 131, 200, 201, 17, 18, 250}},
      {"lossy", {47, 0, 20, 0x82, 3, 1, 2, 9, 100, 101, 102, 103, 104, 105, 106, 107}},
      {"variant-max", {30, 0, 11, 0x27, 0, 0, 0, 0x81, 0x42, 0x24, 0x18, 0x18, 0x24}},
  };
  for (const Trip& t : trips)
    writeFile(root / "round_trip" / (std::string(t.name) + ".bin"), t.bytes);
  const fs::path model = root / "model";
  writeFile(model / "decoder-like-64.bin", modelBytes(decoderLike<64>(6, 7)));
  writeFile(model / "decoder-like-188.bin", modelBytes(decoderLike<188>(8, 11)));
  writeFile(model / "past-the-threshold-64.bin", modelBytes(atTheThreshold<64>(false)));
  writeFile(model / "past-the-threshold-188.bin", modelBytes(atTheThreshold<188>(false)));
  writeFile(model / "learned-twice-at-the-threshold-64.bin", modelBytes(atTheThreshold<64>(true)));
  writeFile(model / "learned-twice-at-the-threshold-188.bin",
            modelBytes(atTheThreshold<188>(true)));
  writeFile(model / "learned-twice-early-64.bin", modelBytes(learnedTwiceEarly<64>()));
  writeFile(model / "learned-twice-early-188.bin", modelBytes(learnedTwiceEarly<188>()));
  writeFile(model / "decode-and-count-64.bin", modelBytes(decodeAndCount<64>(6, 5)));
  writeFile(model / "decode-and-count-188.bin", modelBytes(decodeAndCount<188>(8, 9)));
  writeFile(model / "full-64.bin", modelBytes(full<64>()));
  writeFile(model / "full-188.bin", modelBytes(full<188>()));
  std::printf("wrote %d encoded samples\n", count);
  return 0;
}
