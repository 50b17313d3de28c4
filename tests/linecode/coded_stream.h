// Support for the line-coding tests: a record with the fields that mode and run decoding
// read (models, mode state, bit reader), fed from a stream served by the test kernel; a
// writer that codes modes, counts and runs with a second bank of models kept in step with
// the decoder's; and lines written as text ("1111 0000"; spaces are ignored, leftmost pixel
// first).
#ifndef MIRL_TESTS_LINECODE_CODED_STREAM_H
#define MIRL_TESTS_LINECODE_CODED_STREAM_H

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"
#include "entropy/bit_writer.h"
#include "entropy/model_encoding.h"
#include "linecode/model_bank.h"
#include "linecode/modes.h"
#include "linecode/pixel_tables.h"
#include "tests/support/stream_bits.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {

// The fields of the decoder state that line coding reads and changes.
struct LineState {
  uint8_t* inputBuffer;
  ModelBank models;
  uint8_t bitMask;
  int32_t bytePosition;
  ModeState mode;
  int32_t bufferSize;
  HostFile fileHandle;
};

inline constexpr ModeState kInitialModeState{0, 0, kInitialModeContext, 0};

// A stream served as a file, read through a buffer larger than the stream, so that the
// reader refills once and the bits read so far follow from its position. Past the stream
// the buffer holds zero bits.
class CodedStream {
 public:
  CodedStream(TestKernel& kernel, const std::vector<uint8_t>& stream)
      : models_(std::make_unique<ModelSet>()), buffer_(stream.size() + 256, 0) {
    const std::string name = "linecode-" + std::to_string(++serial_) + ".bits";
    kernel.addFile(name, stream);
    state.inputBuffer = buffer_.data();
    state.models = models_->bank;
    state.mode = kInitialModeState;
    state.bufferSize = static_cast<int32_t>(buffer_.size());
    state.fileHandle = kernel.hostOpen(name);
    startBitReader(state);
  }
  CodedStream(TestKernel& kernel, std::string_view bits) : CodedStream(kernel, streamBytes(bits)) {}
  CodedStream(const CodedStream&) = delete;
  CodedStream& operator=(const CodedStream&) = delete;

  int64_t bitsRead() const {
    if (state.bitMask == 0) return 0;
    return int64_t{state.bytePosition} * 8 + std::countl_zero(state.bitMask) + 1;
  }
  ModelSet& models() { return *models_; }

  LineState state{};

 private:
  std::unique_ptr<ModelSet> models_;
  std::vector<uint8_t> buffer_;
  static inline int serial_ = 0;
};

// Writes what the decoder will read, with models of its own that change exactly as the
// decoder's do. The caller gives the symbols in stream order: a pair, then the payload of
// its first mode (a repeat count or the two runs of H), then that of its second.
class ModeWriter {
 public:
  ModeWriter() : models_(std::make_unique<ModelSet>()) {}

  // A new pair in the current mode context; its second mode becomes the context. A first
  // or second mode of 64 is the mode model's end-of-stream symbol (contexts 0 and 8), a
  // pair value of 188 the pair model's.
  void pair(int32_t first, int32_t second) {
    ModelBank& bank = models_->bank;
    if (contextUsesModeModels(context)) {
      emit(*bank.modeModels[context], first, kModeLiteralBits);
      emit(*bank.modeModels[context + 1], second, kModeLiteralBits);
    } else {
      PairModel& model = *bank.pairModels[context];
      const int32_t value = pairValue(first, second);
      // A value the pair model cannot send is not written, and not counted either.
      if (encodePairValue(model, *bank.nibbleModel, w_, value)) updateWeights(model, value);
    }
    context = second;
  }
  // A V0 repeat count; 64 is the repeat-count model's end-of-stream symbol.
  void count(int32_t c) { emit(*models_->bank.repeatCountModel, c, kRepeatLiteralBits); }
  // One run as its tier values; a negative value ends the tiers. 64 is a tier's
  // end-of-stream symbol.
  void tiers(int32_t colour, int32_t b, int32_t d = -1, int32_t e = -1, int32_t tier3Width = 3) {
    emit(runModel(models_->bank, colour, 1), b, kTier1LiteralBits);
    if (d >= 0) emit(runModel(models_->bank, colour, 2), d, kTier2LiteralBits);
    if (e >= 0) emit(runModel(models_->bank, colour, 3), e, tier3Width);
  }
  // One run of a length below 512 in the fewest tiers.
  void run(int32_t colour, int32_t length) {
    if (length < 32) {
      tiers(colour, length);
    } else {
      tiers(colour, 32 + length % 32, length / 32);
    }
  }
  // A run model's escape code and a literal, without the leaf that the decoder will try to
  // add: what a damaged stream holds once the model has no room left.
  void runEscape(int32_t colour, int32_t tier, int32_t literal, int32_t literalBits) {
    SmallModel& model = runModel(models_->bank, colour, tier);
    writeLeafPath(model, w_, model.leafIndex[SmallModel::kEscape]);
    writeBits(w_, static_cast<uint32_t>(literal), literalBits);
  }
  // Raw bits; only where the caller has worked out what the models make of them.
  void bits(std::string_view text) { appendBits(w_, text); }

  std::vector<uint8_t> bytes() const { return w_.bytes; }
  int64_t bitCount() const { return static_cast<int64_t>(w_.bitCount); }

  int32_t context = kInitialModeContext;

 private:
  template <int32_t S>
  void emit(AdaptiveModel<S>& model, int32_t symbol, int32_t literalBits) {
    encodeSymbol(model, w_, symbol, literalBits);
    updateWeights(model, symbol);
  }

  std::unique_ptr<ModelSet> models_;
  BitWriter w_;
};

// One step of a mode script: a mode with its payload (for H the colour at a0, which picks
// the run models, and the two runs; for a V0 repeat the count in r1).
struct ScriptStep {
  int32_t mode;
  int32_t r1 = 0;
  int32_t r2 = 0;
  int32_t colour = 1;
};

// The stream of a sequence of modes taken one per step, coded two to a pair from a fresh
// load; a lone last mode is paired with the terminator 12. A decoder that took exactly the
// script's modes has read every bit of it, and has the 12 pending when the script is odd.
struct ScriptedStream {
  std::vector<uint8_t> bytes;
  int64_t bits;
  bool terminatorPending;
};

inline ScriptedStream scriptStream(const std::vector<ScriptStep>& steps) {
  ModeWriter w;
  auto payload = [&w](const ScriptStep& step) {
    if (step.mode == kV0Repeat) w.count(step.r1);
    if (step.mode == kH) {
      w.run(step.colour, step.r1);
      w.run(1 - step.colour, step.r2);
    }
  };
  for (size_t i = 0; i < steps.size(); i += 2) {
    const bool lone = i + 1 == steps.size();
    w.pair(steps[i].mode, lone ? kTerminator : steps[i + 1].mode);
    payload(steps[i]);
    if (!lone) payload(steps[i + 1]);
  }
  return {w.bytes(), w.bitCount(), steps.size() % 2 != 0};
}

// Pixels as text: "1" for value 1, "0" for value 0; spaces are ignored.
inline std::vector<uint8_t> lineFromText(std::string_view text, size_t bytes, uint8_t padBit) {
  std::vector<uint8_t> line(bytes, padBit != 0 ? 0xFF : 0x00);
  uint32_t x = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (c == '1') {
      line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | kPixelTables.pixelMask[x & 7]);
    } else {
      clearPixel(line.data(), x);
    }
    ++x;
  }
  return line;
}

inline std::string lineText(const uint8_t* line, uint32_t pixels) {
  std::string out;
  for (uint32_t x = 0; x < pixels; ++x) out += pixelAt(line, x) != 0 ? '1' : '0';
  return out;
}

inline std::string withoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_LINECODE_CODED_STREAM_H
