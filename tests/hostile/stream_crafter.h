// Writes coded streams symbol by symbol with a model bank of its own that follows the
// decoder's models step for step, so that a hostile stream can say what it means (a pair,
// a count, a run, an escape of a symbol already learned, a pair value no pair model holds)
// instead of spelling out bits that change with every model update.
#ifndef MIRL_TESTS_HOSTILE_STREAM_CRAFTER_H
#define MIRL_TESTS_HOSTILE_STREAM_CRAFTER_H

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_writer.h"
#include "entropy/model_encoding.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"
#include "linecode/run_length.h"
#include "tests/support/stream_bits.h"

namespace mirl::test {

class StreamCrafter {
 public:
  explicit StreamCrafter(int32_t tier3Width = 3) : tier3Width_(tier3Width) {
    for (SmallModel& m : runs_) initModel(m);
    for (SmallModel& m : modeModels_) initModel(m);
    for (PairModel& m : pairs_) initModel(m);
    initModel(repeat_);
    initModel(nibble_);
  }

  // A mode pair in the current mode context; the second mode becomes the context.
  void pair(int32_t first, int32_t second) {
    if (contextUsesModeModels(context_)) {
      SmallModel* models = &modeModels_[context_ == 0 ? 0 : 2];
      symbol(models[0], first, kModeLiteralBits);
      symbol(models[1], second, kModeLiteralBits);
    } else {
      PairModel& m = pairs_[context_];
      const int32_t value = pairValue(first, second);
      if (!encodePairValue(m, nibble_, w_, value)) std::abort();
      updateWeights(m, value);
    }
    context_ = second;
  }

  // A pair-model escape followed by two nibble-model symbols as the halves; 64 is the
  // nibble model's end-of-stream symbol. The decoder refuses values of 188 and more.
  void pairFromHalves(int32_t high, int32_t low) {
    PairModel& m = pairs_[context_];
    writeLeafPath(m, w_, m.leafIndex[PairModel::kEscape]);
    symbol(nibble_, high, kNibbleLiteralBits);
    symbol(nibble_, low, kNibbleLiteralBits);
  }

  // The count of a V0 repeat (64: the model's end-of-stream symbol).
  void repeatCount(int32_t count) { symbol(repeat_, count, kRepeatLiteralBits); }

  // An escape and literal for a value the model may already hold: the decoder adds another
  // leaf for it. Returns false once the model has no room, after writing the escape and
  // literal that the decoder will refuse.
  bool escapeAgain(SmallModel& m, int32_t value, int32_t literalBits) {
    writeLeafPath(m, w_, m.leafIndex[SmallModel::kEscape]);
    writeBits(w_, static_cast<uint32_t>(value), literalBits);
    if (!addLeaf(m, value)) return false;
    updateWeights(m, value);
    return true;
  }

  // A pair-model escape for a pair the model of the current context may already hold, its
  // halves through the nibble model; the decoder adds another leaf. Returns false once the
  // pair model has no room, after writing what the decoder will refuse.
  bool pairEscapedAgain(int32_t first, int32_t second) {
    PairModel& m = pairs_[context_];
    const int32_t value = pairValue(first, second);
    writeLeafPath(m, w_, m.leafIndex[PairModel::kEscape]);
    symbol(nibble_, first, kNibbleLiteralBits);
    symbol(nibble_, second, kNibbleLiteralBits);
    if (!addLeaf(m, value)) return false;
    updateWeights(m, value);
    context_ = second;
    return true;
  }

  // The crafter's copies of the decoder's models, for escapeAgain.
  SmallModel& repeatModel() { return repeat_; }
  // The first-mode (second false) or second-mode model of context 0 or 8.
  SmallModel& modeModel(int32_t context, bool second) {
    return modeModels_[(context == 0 ? 0 : 2) + (second ? 1 : 0)];
  }
  SmallModel& runModel(int32_t colour, int32_t tier) { return runs_[3 * colour + tier - 1]; }

  // A run length of colour c, in the fewest tiers.
  void run(int32_t colour, int32_t length) {
    const RunTiers t = tiersForRun(length, tier3Width_);
    if (t.count == 0) std::abort();
    tiers(colour, t);
  }

  // A run given by its tier values, which may be 64 (each tier's end-of-stream symbol).
  void tiers(int32_t colour, const RunTiers& t) {
    symbol(runs_[3 * colour], t.b, kTier1LiteralBits);
    if (t.count >= 2) symbol(runs_[3 * colour + 1], t.d, kTier2LiteralBits);
    if (t.count >= 3) symbol(runs_[3 * colour + 2], t.e, tier3Width_);
  }

  void bits(std::string_view text) { appendBits(w_, text); }
  void bit(int32_t b) { writeBit(w_, b); }

  int32_t context() const { return context_; }
  uint64_t bitCount() const { return w_.bitCount; }
  const std::vector<uint8_t>& bytes() const { return w_.bytes; }

 private:
  template <int32_t S>
  void symbol(AdaptiveModel<S>& m, int32_t value, int32_t literalBits) {
    if (!encodeSymbol(m, w_, value, literalBits)) std::abort();
    updateWeights(m, value);
  }

  int32_t tier3Width_;
  int32_t context_ = kInitialModeContext;
  BitWriter w_;
  SmallModel runs_[6];
  SmallModel modeModels_[4];  // first and second of context 0, then of context 8
  SmallModel repeat_;
  SmallModel nibble_;
  PairModel pairs_[kModeContexts];
};

}  // namespace mirl::test

#endif  // MIRL_TESTS_HOSTILE_STREAM_CRAFTER_H
