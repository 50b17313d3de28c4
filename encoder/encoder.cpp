#include "encoder/encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "filter/file_header.h"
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
  const Step* step = nullptr;  // the step it is taken at, for its payload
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
// must be coded as such.
int32_t chooseModes(const uint8_t* coding, const uint8_t* reference, uint32_t width,
                    bool lineEndRule, uint32_t row, std::vector<Step>& steps) {
  int32_t longest = 0;
  uint32_t a0 = 0;
  int32_t colour = 1;
  uint32_t b1 = pixelAt(reference, 0) != 0
                    ? static_cast<uint32_t>(measureRun(reference, 0, static_cast<int32_t>(width)))
                    : 0;
  do {
    const uint32_t a1 = a0 + static_cast<uint32_t>(runOf(coding, a0, colour, width));
    const uint32_t b2 = b1 < width ? b1 + static_cast<uint32_t>(measureRun(
                                              reference, b1, static_cast<int32_t>(width - b1)))
                                   : width;
    if (b1 < width && b2 < a1) {
      steps.push_back({kP, colour, 0, 0, row, a0});
      a0 = b2;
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
    }
    b1 = findB1(reference, a0, colour, width);
  } while (a0 < width);
  return longest;
}

// Splits second runs longer than the tiers reach into several H modes (a first run of 0
// continues the other colour). A first run that long cannot be coded: H never changes the
// colour. Returns an error message, or an empty string.
std::string splitLongRuns(const std::vector<Step>& raw, int32_t tier3Width,
                          std::vector<Step>& steps) {
  const int32_t longest = longestCodedRun(tier3Width);
  steps.reserve(raw.size());
  for (const Step& s : raw) {
    if (s.mode != kH || (s.r1 <= longest && s.r2 <= longest)) {
      steps.push_back(s);
      continue;
    }
    if (s.r1 > longest) {
      return "row " + std::to_string(s.row) + ", column " + std::to_string(s.x) + ": a run of " +
             std::to_string(s.r1) + " pixels of value " + std::to_string(s.colour) +
             " with no change in the row above is longer than the format can code (" +
             std::to_string(longest) + ")";
    }
    Step piece = s;
    int32_t rest = s.r2;
    while (rest > longest) {
      piece.r2 = longest;
      steps.push_back(piece);
      piece.x += static_cast<uint32_t>(piece.r1 + longest);
      piece.r1 = 0;
      rest -= longest;
    }
    piece.r2 = rest;
    steps.push_back(piece);
  }
  return {};
}

// Groups the steps into the modes that pairs carry: runs of V0 become repeats of up to 64
// (a final run to the end of the image a single repeat of count 0).
std::vector<Token> groupModes(const std::vector<Step>& steps) {
  std::vector<Token> tokens;
  size_t lastNonV0 = 0;
  bool anyNonV0 = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].mode != kFlagBit && steps[i].mode != kV0) {
      lastNonV0 = i;
      anyNonV0 = true;
    }
  }
  for (size_t i = 0; i < steps.size();) {
    const Step& s = steps[i];
    if (s.mode == kFlagBit) {
      ++i;
      continue;
    }
    if (s.mode != kV0) {
      tokens.push_back({s.mode, 0, &s});
      ++i;
      continue;
    }
    // A run of V0 steps; flag bits between them do not break it.
    size_t j = i;
    int32_t run = 0;
    while (j < steps.size() && (steps[j].mode == kV0 || steps[j].mode == kFlagBit)) {
      if (steps[j].mode == kV0) ++run;
      ++j;
    }
    const bool toTheEnd = !anyNonV0 || i > lastNonV0;
    if (toTheEnd && run >= 2) {
      tokens.push_back({kV0Repeat, 0, &s});
    } else {
      int32_t rest = run;
      while (rest > 0) {
        const int32_t count = std::min(rest, 64);
        tokens.push_back(count == 1 ? Token{kV0, 0, &s} : Token{kV0Repeat, count, &s});
        rest -= count;
      }
    }
    i = j;
  }
  return tokens;
}

// The encoder's model bank: every model at full capacity, fresh, as the decoder starts.
struct EncoderModels {
  SmallModel small[12];
  PairModel pair[12];
  ModelBank bank{};

  EncoderModels() {
    int32_t next = 0;
    for (SmallModel*& slot : bank.runModels) slot = &small[next++];
    bank.repeatCountModel = &small[next++];
    bank.nibbleModel = &small[next++];
    for (int32_t entry : {0, 1, 8, 9}) bank.modeModels[entry] = &small[next++];
    for (int32_t p = 0; p < kModeContexts; ++p) bank.pairModels[p] = &pair[p];
    for (SmallModel& m : small) initModel(m);
    for (PairModel& m : pair) initModel(m);
  }
};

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
    emitRun(bank, w, token.step->colour, token.step->r1, tier3Width);
    emitRun(bank, w, 1 - token.step->colour, token.step->r2, tier3Width);
  }
}

// Writes the stream, step by step in the decoder's order, taking modes exactly as the
// decoder will: a repeat in progress, a pending second mode, or a new pair whose second
// mode is the next mode to come. The second of the very last pair is never taken.
std::string emitStream(const std::vector<Step>& steps, const std::vector<Token>& tokens,
                       int32_t tier3Width, BitWriter& w) {
  auto models = std::make_unique<EncoderModels>();
  ModelBank& bank = models->bank;
  ModeState ms{0, 0, kInitialModeContext, 0};
  DeferredMode deferred;
  size_t next = 0;
  for (const Step& step : steps) {
    if (step.mode == kFlagBit) {
      writeBit(w, step.r1);
      continue;
    }
    const ModeSource source = takeQueuedMode(ms, deferred);
    if (source == ModeSource::Repeat) {
      if (step.mode != kV0) return "internal: a repeat covers a step that is not V0";
      continue;
    }
    if (source == ModeSource::Deferred || next >= tokens.size()) {
      return "internal: the modes and the steps are out of step";
    }
    const Token& token = tokens[next++];
    if (source == ModeSource::NewPair) {
      const int32_t second = next < tokens.size() ? tokens[next].mode : kV0;
      emitPair(bank, w, ms.modeContext, token.mode, second);
      takeNewPair(ms, token.mode, second);
    } else if (ms.currentMode != token.mode) {
      return "internal: the pending mode is not the next mode";
    }
    emitPayload(bank, w, ms, token, tier3Width);
    if (ms.currentMode != step.mode) return "internal: the mode taken is not the step's mode";
  }
  return {};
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

void writeLe16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value & 0xFF);
  out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

EncodeResult encodeImage(const BilevelImage& image, const EncodeOptions& options) {
  EncodeResult result;
  const uint32_t width = image.width;
  const uint32_t height = image.height;
  if (width > 65535 || height > 65535) {
    result.error = "the format holds at most 65535 x 65535 pixels; the image is " +
                   std::to_string(width) + " x " + std::to_string(height);
    return result;
  }
  const size_t rowBytes = (width + 7) / 8;
  if (image.stride < rowBytes || image.pixels.size() < image.stride * height) {
    result.error = "the image's pixel buffer is smaller than its size";
    return result;
  }
  if (options.orientationBits > 3) {
    result.error = "the orientation field takes 0 to 3";
    return result;
  }

  // Rows in the decoder's line layout: bytes per line + 1, the bits past the width cleared.
  const size_t lineBytes = rowBytes + 1;
  auto rowLine = [&](uint32_t y) {
    Line line(lineBytes, 0);
    if (rowBytes > 0) std::memcpy(line.data(), &image.pixels[y * image.stride], rowBytes);
    if ((width & 7) != 0) line[rowBytes - 1] &= kPixelTables.leftMask[width & 7];
    return line;
  };
  const bool pairFlags = variantHasPairFlags(options.codingVariant);
  const bool lineEndRule = variantAppliesLineEndRule(options.codingVariant);
  if (options.maxSkippedRowErrors > 0 && !pairFlags) {
    result.error = "leaving rows out needs coding variant 2 or more (variant " +
                   std::to_string(options.codingVariant) + " has no per-pair flags)";
    return result;
  }

  // The steps of every coded line, with the flag bits between pairs, in stream order.
  std::vector<Step> raw;
  int32_t longestRun = 0;
  Line reference(lineBytes, 0xFF);  // the imaginary all-1 line above the first row
  Line synthesised(lineBytes, 0xFF);
  const uint32_t pairCount = (height + 1) / 2;
  for (uint32_t pair = 0; pair < pairCount; ++pair) {
    const uint32_t top = 2 * pair;
    const bool singleRow = top + 1 == height;
    if (singleRow) {
      Line line = rowLine(top);
      longestRun = std::max(
          longestRun, chooseModes(line.data(), reference.data(), width, lineEndRule, top, raw));
      ++result.statistics.codedLines;
      break;
    }
    Line upper = rowLine(top);
    Line lower = rowLine(top + 1);
    bool skip = false;
    if (pairFlags) {
      interpolateLine(reference.data(), lower.data(), synthesised.data(), width,
                      static_cast<uint32_t>(rowBytes));
      skip = rowsEqual(synthesised.data(), upper.data(), width, options.maxSkippedRowErrors);
      raw.push_back({kFlagBit, 0, skip ? 1 : 0, 0, top, 0});
    }
    if (skip) {
      longestRun = std::max(longestRun, chooseModes(lower.data(), reference.data(), width,
                                                    lineEndRule, top + 1, raw));
      ++result.statistics.codedLines;
      ++result.statistics.interpolatedRows;
    } else {
      longestRun = std::max(
          longestRun, chooseModes(upper.data(), reference.data(), width, lineEndRule, top, raw));
      longestRun = std::max(
          longestRun, chooseModes(lower.data(), upper.data(), width, lineEndRule, top + 1, raw));
      result.statistics.codedLines += 2;
    }
    reference = std::move(lower);
  }

  int32_t tier3Width = 3;
  if (options.tier3 == Tier3Width::Wide ||
      (options.tier3 == Tier3Width::Automatic && longestRun > longestCodedRun(3))) {
    tier3Width = 6;
  }
  std::vector<Step> steps;
  std::string error = splitLongRuns(raw, tier3Width, steps);
  if (!error.empty()) {
    result.error = error;
    return result;
  }
  raw = {};
  const std::vector<Token> tokens = groupModes(steps);

  BitWriter w;
  error = emitStream(steps, tokens, tier3Width, w);
  if (!error.empty()) {
    result.error = error;
    return result;
  }

  std::vector<uint8_t>& file = result.file;
  file.assign(kHeaderSize, 0);
  std::memcpy(file.data(), kMagic, sizeof kMagic);
  writeLe16(file, kWidthOffset, width);
  writeLe16(file, kHeightOffset, height);
  file[kVersionOffset] = kVersion;
  uint8_t flags = static_cast<uint8_t>(options.orientationBits << 4);
  if (options.zeroIsWhite) flags |= 0x01;
  if (tier3Width == 6) flags |= 0xC0;
  file[kFlagsOffset] = flags;
  writeLe16(file, kVariantOffset, options.codingVariant);
  file.insert(file.end(), w.bytes.begin(), w.bytes.end());

  result.statistics.modes = tokens.size();
  result.statistics.streamBits = w.bitCount;
  result.statistics.tier3Width = tier3Width;
  result.ok = true;
  return result;
}

}  // namespace mirl
