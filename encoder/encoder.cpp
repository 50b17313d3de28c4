#include "encoder/encoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "encoder/line_search.h"
#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "entropy/model_encoding.h"
#include "format/file_header.h"
#include "linecode/interpolate.h"
#include "linecode/line_runs.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"
#include "linecode/run_length.h"

namespace mirl {

BilevelImage makeImage(uint32_t width, uint32_t height) {
  BilevelImage image;
  image.width = width;
  image.height = height;
  image.stride = (width + 7) / 8;
  image.pixels.assign(image.stride * height, 0);
  return image;
}

int pixelValue(const BilevelImage& image, uint32_t x, uint32_t y) {
  return (image.pixels[y * image.stride + x / 8] >> (7 - x % 8)) & 1;
}

void setPixelValue(BilevelImage& image, uint32_t x, uint32_t y, int value) {
  uint8_t& byte = image.pixels[y * image.stride + x / 8];
  const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
  byte = static_cast<uint8_t>(value != 0 ? byte | bit : byte & ~bit);
}

namespace {

// One entry of the coded stream in the order the decoder meets it: a per-pair flag bit, or
// one step of line reconstruction with its mode (0 to 10) and, for H, its two runs.
struct Step {
  int32_t mode;  // kFlagBit for a per-pair flag bit
  int32_t colour = 1;
  int32_t r1 = 0;  // H: first run; flag: the bit
  int32_t r2 = 0;  // H: second run as coded (0: the rest of the line)
  uint32_t row = 0;
  uint32_t x = 0;  // a0 at the step
};

constexpr int32_t kFlagBit = -2;

// A mode as the pair code carries it: 0 to 10, or 11 for a V0 repeat of `count` steps
// (0: every step to the end of the image).
struct Token {
  int32_t mode;
  int32_t count = 0;
  int32_t colour = 1;  // H: the colour of the first run, and the two runs
  int32_t r1 = 0;
  int32_t r2 = 0;
};

// A row of pixel values in the decoder's line layout, with room for the pixel just past the
// line that the b1 search may read.
using Line = std::vector<uint8_t>;

int32_t runOf(const uint8_t* line, uint32_t a0, int32_t colour, uint32_t width) {
  if (a0 >= width || pixelAt(line, a0) != colour) return 0;
  return measureRun(line, a0, static_cast<int32_t>(width - a0));
}

// The modes of one coded line as a T.6 encoder chooses them, within this format's rules:
// pass when b2 lies before a1; vertical when a1 is within 4 of b1 (but never a mode the
// line-end rule would set aside); otherwise H. Runs are as measured: a second run that
// reaches the line end is coded as 0, "the rest of the line". Returns the longest run that
// must be coded as such. Every change of either line is measured about once: a1 is kept
// across pass modes (which leave it ahead of a0), b2 is kept while b1 stays, and b1 comes
// through the line's ReferenceRuns, so a line costs time linear in its width even when it
// takes many short steps under long runs of the row above.
int32_t chooseModes(const uint8_t* coding, const uint8_t* reference, uint32_t width,
                    bool lineEndRule, uint32_t row, std::vector<Step>& steps) {
  constexpr uint32_t kUnknown = UINT32_MAX;
  int32_t longest = 0;
  uint32_t a0 = 0;
  int32_t colour = 1;
  uint32_t b1 = pixelAt(reference, 0) != 0
                    ? static_cast<uint32_t>(measureRun(reference, 0, static_cast<int32_t>(width)))
                    : 0;
  ReferenceRuns runs;
  uint32_t a1 = kUnknown;  // the next change of the coding line after a0, while known
  uint32_t b2For = kUnknown, b2 = width;  // b2 as measured from b1 = b2For
  do {
    if (a1 == kUnknown) a1 = a0 + static_cast<uint32_t>(runOf(coding, a0, colour, width));
    if (b1 != b2For) {
      b2For = b1;
      b2 = b1 < width ? b1 + static_cast<uint32_t>(
                                 measureRun(reference, b1, static_cast<int32_t>(width - b1)))
                      : width;
    }
    if (b1 < width && b2 < a1) {
      steps.push_back({kP, colour, 0, 0, row, a0});
      a0 = b2;  // still short of a1, in the same colour: a1 stands
    } else {
      const int64_t offset = static_cast<int64_t>(a1) - static_cast<int64_t>(b1);
      bool vertical = offset >= -4 && offset <= 4;
      // At the line end VL modes finish the line and are set aside (variants 1 and up).
      if (vertical && offset < 0 && b1 == width && lineEndRule) vertical = false;
      if (vertical) {
        steps.push_back({static_cast<int32_t>(4 - offset), colour, 0, 0, row, a0});
        colour ^= 1;
        a0 = a1;
      } else {
        const uint32_t a2 = a1 + static_cast<uint32_t>(runOf(coding, a1, 1 - colour, width));
        const int32_t r1 = static_cast<int32_t>(a1 - a0);
        const int32_t r2 = a2 == width ? 0 : static_cast<int32_t>(a2 - a1);
        longest = std::max({longest, r1, r2});
        steps.push_back({kH, colour, r1, r2, row, a0});
        a0 = a2;
      }
      a1 = kUnknown;
    }
    b1 = findB1(reference, a0, colour, width, runs);
  } while (a0 < width);
  return longest;
}

template <int32_t S>
void emitSymbol(AdaptiveModel<S>& model, BitWriter& w, int32_t symbol, int32_t literalBits) {
  encodeSymbol(model, w, symbol, literalBits);
  updateWeights(model, symbol);
}

void emitPair(ModelBank& bank, BitWriter& w, int32_t context, int32_t first, int32_t second) {
  if (contextUsesModeModels(context)) {
    emitSymbol(*bank.modeModels[context], w, first, kModeLiteralBits);
    emitSymbol(*bank.modeModels[context + 1], w, second, kModeLiteralBits);
    return;
  }
  PairModel& pair = *bank.pairModels[context];
  const int32_t value = pairValue(first, second);
  encodePairValue(pair, *bank.nibbleModel, w, value);
  updateWeights(pair, value);
}

void emitRun(ModelBank& bank, BitWriter& w, int32_t colour, int32_t run, int32_t tier3Width) {
  const RunTiers t = tiersForRun(run, tier3Width);
  emitSymbol(runModel(bank, colour, 1), w, t.b, kTier1LiteralBits);
  if (t.count >= 2) emitSymbol(runModel(bank, colour, 2), w, t.d, kTier2LiteralBits);
  if (t.count == 3) emitSymbol(runModel(bank, colour, 3), w, t.e, tier3Width);
}

// The payload of a mode, written at the step that takes it: a repeat's count, or H's runs.
void emitPayload(ModelBank& bank, BitWriter& w, ModeState& ms, const Token& token,
                 int32_t tier3Width) {
  if (token.mode == kV0Repeat) {
    // A count of 64 is the repeat-count model's end-of-stream symbol.
    emitSymbol(*bank.repeatCountModel, w, token.count, kRepeatLiteralBits);
    startRepeat(ms, token.count);
  } else if (token.mode == kH) {
    emitRun(bank, w, token.colour, token.r1, tier3Width);
    emitRun(bank, w, 1 - token.colour, token.r2, tier3Width);
  }
}

// Writes the stream as the steps of the coded lines arrive, holding only the few steps whose
// modes are not yet known in full: the V0 steps of a run that may still grow (a repeat's
// count is written before the steps it covers), and the step after a new pair's first mode
// (the pair carries the mode that follows). Steps are written in the decoder's order, taking
// modes exactly as the decoder will: a repeat in progress, a pending second mode, or a new
// pair. The second mode of the very last pair is never taken.
struct StreamWriter {
  int32_t tier3Width = 3;
  BitWriter w;
  std::unique_ptr<ModelSet> models = std::make_unique<ModelSet>();
  ModeState ms{0, 0, kInitialModeContext, 0};
  DeferredMode deferred;
  std::deque<Step> steps;    // added, not yet written
  std::deque<Token> tokens;  // grouped from the steps, not yet taken
  int32_t v0Run = 0;         // V0 steps at the end of `steps` in no token yet
  uint64_t modes = 0;
  std::string error;
};

// Runs of V0 become repeats: a full count of 64 as soon as it is reached, the rest when the
// run ends (a single V0 stays a V0), and a run that lasts to the end of the image a repeat
// of count 0.
void closeV0Run(StreamWriter& sw, bool toTheEnd) {
  if (sw.v0Run == 1) {
    sw.tokens.push_back({kV0});
  } else if (sw.v0Run > 1) {
    sw.tokens.push_back({kV0Repeat, toTheEnd ? 0 : sw.v0Run});
  }
  sw.v0Run = 0;
}

// Writes every step whose modes are known; with `final`, every step there is.
void pumpStream(StreamWriter& sw, bool final) {
  ModelBank& bank = sw.models->bank;
  while (!sw.steps.empty() && sw.error.empty()) {
    const Step& step = sw.steps.front();
    if (step.mode == kFlagBit) {
      writeBit(sw.w, step.r1);
      sw.steps.pop_front();
      continue;
    }
    ModeState ms = sw.ms;
    DeferredMode deferred = sw.deferred;
    const ModeSource source = takeQueuedMode(ms, deferred);
    if (source == ModeSource::Repeat) {
      if (step.mode != kV0) sw.error = "internal: a repeat covers a step that is not V0";
    } else if (source == ModeSource::Deferred) {
      sw.error = "internal: the encoder never sets a mode aside";
    } else {
      const size_t needed = source == ModeSource::NewPair && !final ? 2 : 1;
      if (sw.tokens.size() < needed) {
        if (final) sw.error = "internal: the modes and the steps are out of step";
        return;
      }
      const Token token = sw.tokens.front();
      sw.tokens.pop_front();
      ++sw.modes;
      if (source == ModeSource::NewPair) {
        const int32_t second = sw.tokens.empty() ? kV0 : sw.tokens.front().mode;
        emitPair(bank, sw.w, ms.modeContext, token.mode, second);
        takeNewPair(ms, token.mode, second);
      } else if (ms.currentMode != token.mode) {
        sw.error = "internal: the pending mode is not the next mode";
      }
      emitPayload(bank, sw.w, ms, token, sw.tier3Width);
      if (ms.currentMode != step.mode) sw.error = "internal: the mode taken is not the step's";
    }
    sw.ms = ms;
    sw.deferred = deferred;
    sw.steps.pop_front();
  }
}

// Adds one step. Second runs longer than the tiers reach are split into several H modes (a
// first run of 0 continues the other colour); a first run that long cannot be coded, as H
// never changes the colour: returns false with the error set.
bool addStep(StreamWriter& sw, const Step& step) {
  const int32_t longest = longestCodedRun(sw.tier3Width);
  if (step.mode == kFlagBit) {
    sw.steps.push_back(step);
    return true;
  }
  if (step.mode == kV0) {
    sw.steps.push_back(step);
    if (++sw.v0Run == 64) closeV0Run(sw, false);
    return true;
  }
  closeV0Run(sw, false);
  if (step.mode != kH || (step.r1 <= longest && step.r2 <= longest)) {
    sw.steps.push_back(step);
    sw.tokens.push_back({step.mode, 0, step.colour, step.r1, step.r2});
  } else if (step.r1 > longest) {
    sw.error = "row " + std::to_string(step.row) + ", column " + std::to_string(step.x) +
               ": a run of " + std::to_string(step.r1) + " pixels of value " +
               std::to_string(step.colour) +
               " with no change in the row above is longer than the format can code (" +
               std::to_string(longest) + ")";
    return false;
  } else {
    Step piece = step;
    int32_t rest = step.r2;
    while (rest > longest) {
      piece.r2 = longest;
      sw.steps.push_back(piece);
      sw.tokens.push_back({kH, 0, piece.colour, piece.r1, piece.r2});
      piece.x += static_cast<uint32_t>(piece.r1 + longest);
      piece.r1 = 0;
      rest -= longest;
    }
    piece.r2 = rest;
    sw.steps.push_back(piece);
    sw.tokens.push_back({kH, 0, piece.colour, piece.r1, piece.r2});
  }
  pumpStream(sw, false);
  return sw.error.empty();
}

bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t width, uint32_t limit) {
  uint32_t differences = 0;
  const uint32_t full = width / 8;
  for (uint32_t i = 0; i < full; ++i) {
    if (a[i] != b[i]) {
      differences += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(a[i] ^ b[i])));
      if (differences > limit) return false;
    }
  }
  if ((width & 7) != 0) {
    const uint8_t keep = kPixelTables.leftMask[width & 7];
    differences +=
        static_cast<uint32_t>(std::popcount(static_cast<uint8_t>((a[full] ^ b[full]) & keep)));
  }
  return differences <= limit;
}

}  // namespace

EncodeResult encodeImage(const BilevelImage& image, const EncodeOptions& options) {
  const size_t rowBytes = (image.width + 7) / 8;
  if (image.stride < rowBytes ||
      image.pixels.size() < image.stride * static_cast<size_t>(image.height)) {
    EncodeResult result;
    result.error = "the image's pixel buffer is smaller than its size";
    return result;
  }
  return encodeRows(
      image.width, image.height,
      [&](uint32_t y, uint8_t* row) {
        if (rowBytes > 0) std::memcpy(row, &image.pixels[y * image.stride], rowBytes);
        return true;
      },
      options);
}

namespace {

// One encoding of the whole image with a given tier-3 width. Returns false with the error set
// when the image cannot be written; with `needsWide`, when a run needs the wide tier.
bool encodeStream(uint32_t width, uint32_t height, const RowReader& readRow,
                  const EncodeOptions& options, int32_t tier3Width, bool stopForWide,
                  EncodeResult& result, BitWriter& out, bool& needsWide,
                  std::unique_ptr<ModelSet>* finalModels = nullptr) {
  const size_t rowBytes = (width + 7) / 8;
  const bool pairFlags = variantHasPairFlags(options.codingVariant);
  const bool lineEndRule = variantAppliesLineEndRule(options.codingVariant);
  StreamWriter sw;
  sw.tier3Width = tier3Width;
  // Rows in the decoder's line layout: bytes per line + 1, the bits past the width cleared.
  const size_t lineBytes = rowBytes + 1;
  Line reference(lineBytes, 0xFF);  // the imaginary all-1 line above the first row
  Line upper(lineBytes, 0), lower(lineBytes, 0), synthesised(lineBytes, 0xFF);
  auto read = [&](uint32_t y, Line& line) {
    std::fill(line.begin(), line.end(), 0);
    if (!readRow(y, line.data())) {
      result.error = "cannot read row " + std::to_string(y) + " of the image";
      return false;
    }
    line[rowBytes] = 0;
    if ((width & 7) != 0) line[rowBytes - 1] &= kPixelTables.leftMask[width & 7];
    return true;
  };
  std::vector<Step> lineSteps;
  // Codes one line against the one above it, step by step.
  auto code = [&](const Line& coding, const Line& above, uint32_t row) {
    lineSteps.clear();
    const int32_t longest =
        chooseModes(coding.data(), above.data(), width, lineEndRule, row, lineSteps);
    if (stopForWide && longest > longestCodedRun(tier3Width)) {
      needsWide = true;
      return false;
    }
    for (const Step& step : lineSteps) {
      if (!addStep(sw, step)) {
        result.error = sw.error;
        return false;
      }
    }
    ++result.statistics.codedLines;
    return true;
  };
  const uint32_t pairCount = (height + 1) / 2;
  for (uint32_t pair = 0; pair < pairCount; ++pair) {
    const uint32_t top = 2 * pair;
    if (top + 1 == height) {  // the single row of the last pair: no flag bit
      if (!read(top, upper) || !code(upper, reference, top)) return false;
      break;
    }
    if (!read(top, upper) || !read(top + 1, lower)) return false;
    bool skip = false;
    if (pairFlags) {
      interpolateLine(reference.data(), lower.data(), synthesised.data(), width,
                      static_cast<uint32_t>(rowBytes));
      skip = rowsEqual(synthesised.data(), upper.data(), width, options.maxSkippedRowErrors);
      if (!addStep(sw, {kFlagBit, 0, skip ? 1 : 0, 0, top, 0})) return false;
    }
    if (skip) {
      if (!code(lower, reference, top + 1)) return false;
      ++result.statistics.interpolatedRows;
    } else if (!code(upper, reference, top) || !code(lower, upper, top + 1)) {
      return false;
    }
    std::swap(reference, lower);
  }
  closeV0Run(sw, true);
  pumpStream(sw, true);
  if (!sw.error.empty() || !sw.tokens.empty()) {
    result.error = sw.error.empty() ? "internal: modes left over" : sw.error;
    return false;
  }
  result.statistics.modes = sw.modes;
  out = std::move(sw.w);
  if (finalModels != nullptr) *finalModels = std::move(sw.models);
  return true;
}

// The image in the decoder's line layout, one row after another, each bytes per line + 1
// bytes with the bits past the width cleared.
struct StoredImage {
  size_t lineBytes = 0;
  std::vector<uint8_t> rows;
  const uint8_t* row(uint32_t y) const { return rows.data() + y * lineBytes; }
};

bool storeImage(uint32_t width, uint32_t height, const RowReader& readRow, StoredImage& image,
                std::string& error) {
  const size_t rowBytes = (width + 7) / 8;
  image.lineBytes = rowBytes + 1;
  image.rows.assign(image.lineBytes * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* line = image.rows.data() + y * image.lineBytes;
    if (!readRow(y, line)) {
      error = "cannot read row " + std::to_string(y) + " of the image";
      return false;
    }
    line[rowBytes] = 0;
    if ((width & 7) != 0) line[rowBytes - 1] &= kPixelTables.leftMask[width & 7];
  }
  return true;
}

// The coded lines in stream order with the line each is coded against and the per-pair flag
// before it, making the same choice of rows to leave out as encodeStream.
std::vector<SearchLine> codedLines(const StoredImage& image, uint32_t width, uint32_t height,
                                   const EncodeOptions& options, const Line& allOne,
                                   Line& synthesised) {
  std::vector<SearchLine> lines;
  const bool pairFlags = variantHasPairFlags(options.codingVariant);
  const uint8_t* reference = allOne.data();
  for (uint32_t top = 0; top < height; top += 2) {
    const uint8_t* upper = image.row(top);
    if (top + 1 == height) {
      lines.push_back({upper, reference});
      break;
    }
    const uint8_t* lower = image.row(top + 1);
    if (pairFlags) {
      interpolateLine(reference, lower, synthesised.data(), width,
                      static_cast<uint32_t>(image.lineBytes - 1));
      if (rowsEqual(synthesised.data(), upper, width, options.maxSkippedRowErrors)) {
        lines.push_back({lower, reference, 1});
        reference = lower;
        continue;
      }
      lines.push_back({upper, reference, 0});
    } else {
      lines.push_back({upper, reference});
    }
    lines.push_back({lower, upper});
    reference = lower;
  }
  return lines;
}

// Passes of the search after the T.6-style encoding; each is priced from the models the one
// before ended with, and the encoding stops early when a pass gains nothing. Two passes are
// always made (unless the second gains nothing); a further one, up to five in all, only while
// the pass before made the file at least 0.7 % smaller: on most pages a third pass gains
// 0.05-0.3 % for 40 % more time, but where the passes are still moving far (scans, noise,
// halftones) each further pass gains about 1 %.
constexpr int kSearchPasses = 2;
constexpr int kMostSearchPasses = 5;
constexpr uint64_t kFurtherPassPerMille = 7;

// The first search is priced from the models of the T.6-style encoding, which learned H only
// where no vertical mode reaches: their H pair codes are long, and a search priced from them
// alone keeps too few of the H modes that the passes after it find cheaper, which they then
// reach only slowly. Pair codes 2 bits shorter for each H they carry in that first search
// gave files 0.36 % smaller on the benchmark corpus (geometric mean; 0.9 % on the scans).
constexpr int32_t kFirstSearchHorizontalBonus = 2;

// Replaces `out` by the smallest of the searched codings when one is smaller.
void searchSmaller(uint32_t width, const std::vector<SearchLine>& lines,
                   const EncodeOptions& options, int32_t tier3Width,
                   std::unique_ptr<ModelSet> prices, EncodeResult& result, BitWriter& out) {
  CodingSearch search(lines, width, variantAppliesLineEndRule(options.codingVariant), tier3Width);
  for (int pass = 0; pass < kMostSearchPasses; ++pass) {
    SearchResult found;
    if (!search.search(*prices, pass == 0 ? kFirstSearchHorizontalBonus : 0, found)) return;
    auto models = std::make_unique<ModelSet>();
    BitWriter w;
    writeSearchEvents(found.events, tier3Width, *models, w);
    const uint64_t before = out.bitCount;
    if (w.bitCount >= out.bitCount) {
      if (pass > 0) return;
    } else {
      out = std::move(w);
      result.statistics.modes = found.modes;
    }
    if (pass + 1 >= kSearchPasses &&
        (before - out.bitCount) * 1000 < before * kFurtherPassPerMille) {
      return;
    }
    prices = std::move(models);
  }
}

}  // namespace

void writeSearchEvents(const std::vector<SearchEvent>& events, int32_t tier3Width, ModelSet& models,
                       BitWriter& w) {
  ModelBank& bank = models.bank;
  for (const SearchEvent& e : events) {
    switch (e.kind) {
      case SearchEvent::Flag:
        writeBit(w, e.a);
        break;
      case SearchEvent::Pair:
        emitPair(bank, w, e.a, e.b, e.c);
        break;
      case SearchEvent::Count:
        emitSymbol(*bank.repeatCountModel, w, e.a, kRepeatLiteralBits);
        break;
      case SearchEvent::Runs:
        emitRun(bank, w, e.a, e.b, tier3Width);
        emitRun(bank, w, 1 - e.a, e.c, tier3Width);
        break;
    }
  }
}

EncodeResult encodeRows(uint32_t width, uint32_t height, const RowReader& readRow,
                        const EncodeOptions& options) {
  EncodeResult result;
  if (width > 65535 || height > 65535) {
    result.error = "the format holds at most 65535 x 65535 pixels; the image is " +
                   std::to_string(width) + " x " + std::to_string(height);
    return result;
  }
  if (options.orientationBits > 3) {
    result.error = "the orientation field takes 0 to 3";
    return result;
  }
  if (options.maxSkippedRowErrors > 0 && !variantHasPairFlags(options.codingVariant)) {
    result.error = "leaving rows out needs coding variant 2 or more (variant " +
                   std::to_string(options.codingVariant) + " has no per-pair flags)";
    return result;
  }
  // Automatic takes the narrow tier-3 escapes, and starts again with the wide ones when some
  // run turns out to need them.
  int32_t tier3Width = options.tier3 == Tier3Width::Wide ? 6 : 3;
  // The best level reads the image once into memory: it is searched several times over.
  StoredImage stored;
  RowReader storedRows = [&stored, rowBytes = (size_t{width} + 7) / 8](uint32_t y, uint8_t* row) {
    if (rowBytes > 0) std::memcpy(row, stored.row(y), rowBytes);
    return true;
  };
  const bool search = options.best && width > 0 && height > 0;
  if (search && !storeImage(width, height, readRow, stored, result.error)) return result;
  const RowReader& rows = search ? storedRows : readRow;
  BitWriter w;
  bool needsWide = false;
  std::unique_ptr<ModelSet> models;
  bool ok = encodeStream(width, height, rows, options, tier3Width,
                         options.tier3 == Tier3Width::Automatic, result, w, needsWide, &models);
  if (!ok && needsWide) {
    tier3Width = 6;
    result.statistics = {};
    ok = encodeStream(width, height, rows, options, tier3Width, false, result, w, needsWide,
                      &models);
  }
  if (!ok) return result;
  if (search) {
    Line allOne((size_t{width} + 7) / 8 + 1, 0xFF);
    Line synthesised(allOne.size(), 0xFF);
    const std::vector<SearchLine> lines =
        codedLines(stored, width, height, options, allOne, synthesised);
    searchSmaller(width, lines, options, tier3Width, std::move(models), result, w);
  }

  std::vector<uint8_t>& file = result.file;
  file.reserve(kHeaderSize + w.bytes.size() + 4);
  file.assign(kHeaderSize, 0);
  writeHeader(makeHeader(static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                         flagsOf(options.zeroIsWhite, options.orientationBits, tier3Width),
                         options.codingVariant),
              file.data());
  file.insert(file.end(), w.bytes.begin(), w.bytes.end());

  result.statistics.streamBits = w.bitCount;
  result.statistics.tier3Width = tier3Width;
  result.ok = true;
  return result;
}

}  // namespace mirl
