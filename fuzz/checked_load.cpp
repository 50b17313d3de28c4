#include "fuzz/checked_load.h"

#include <functional>
#include <string_view>

#include "entropy/adaptive_model.h"
#include "filter/decoder_state.h"
#include "filter/load_driver.h"
#include "format/file_header.h"
#include "fuzz/model_harness.h"

namespace mirl::fuzz {

namespace {

// Blocks of a load that gets as far as decoding: the input buffer, 24 models, 3 lines.
constexpr int kStateBlocks = 25;
constexpr int kLoadBlocks = kStateBlocks + 3;
constexpr HostPalette kPaletteValue = 0x5A5A;

struct Watch {
  FuzzKernel* kernel;
  const LoadSetup* setup;
  ImageDescription* image;
  TargetBitmap* target;
  const DecoderState* state;  // null when the load runs through fltLoad
  int32_t rows;
  LoadProgress* progress = nullptr;  // a counted load's record
  std::vector<uint64_t> counts;      // the count before each row, in a counted load
  std::vector<size_t> hashes;        // of each row's pixel bytes, when kept
};

size_t rowHash(const uint8_t* row, int32_t width) {
  const auto bytes = static_cast<size_t>((width + 7) / 8);
  std::string_view pixels(reinterpret_cast<const char*>(row), bytes);
  // The bits past the width are not pixels.
  const auto mask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  return std::hash<std::string_view>{}(pixels.substr(0, bytes > 0 ? bytes - 1 : 0)) * 31 +
         (bytes > 0 ? (row[bytes - 1] & mask) : 0);
}

// Loads kept to this many bytes of rows have their rows hashed, for the check of a prefix.
constexpr int64_t kHashedBytes = int64_t{4} << 20;

// A refused count ends the stream, so only the end of a terminated load may find the model it
// was refused in left part counted: one model of the bank at most.
struct ModelCheck {
  bool refusalEnded = false;  // the end of a load that ended as terminated
  int32_t partCounted = 0;    // models left by a refused count
};

template <int32_t S>
void checkModel(const AdaptiveModel<S>* m, ModelCheck& c) {
  check(m != nullptr, "a model slot of the bank is empty during the load");
  if (treeIsSound(*m)) return;
  check(c.refusalEnded && treeIsSound(*m, RefusedCount::Accepted),
        "a model's tree is broken (weights out of order, links, leaf index)");
  check(++c.partCounted == 1, "more than one model left by a refused count");
}

// A model that is never selected must still be in its initial state.
template <int32_t S>
void checkUntouched(const AdaptiveModel<S>* m) {
  check(m->nodeCount == 3 && m->nodes[0].weight == 2 && m->nodes[1].weight == 1 &&
            m->nodes[2].weight == 1,
        "a model that is never selected has changed");
}

// terminated: the end of a load that ended as terminated (by a terminator or a refusal).
void checkState(const DecoderState& s, bool terminated = false) {
  const ModelBank& bank = s.models;
  ModelCheck c{terminated};
  for (const SmallModel* m : bank.runModels) checkModel(m, c);
  checkModel(bank.repeatCountModel, c);
  checkModel(bank.nibbleModel, c);
  for (int32_t p = 0; p < kModeContexts; ++p) {
    const bool present = p == 0 || p == 1 || p == 8 || p == 9;
    if (present) {
      checkModel(bank.modeModels[p], c);
    } else {
      check(bank.modeModels[p] == nullptr, "an unused mode-model entry holds a model");
    }
    checkModel(bank.pairModels[p], c);
  }
  checkUntouched(bank.pairModels[0]);
  checkUntouched(bank.pairModels[8]);
  // The bit reader: before it starts, mask and position 0; started, before the first bit,
  // mask 0 and the position past the buffer; after it, one set bit and a position inside.
  if (s.bitMask == 0) {
    check(s.bytePosition == 0 || s.bytePosition == s.bufferSize + 1,
          "bit reader without a bit, inside its buffer");
  } else {
    check((s.bitMask & (s.bitMask - 1)) == 0, "bit mask with more than one bit set");
    check(s.bytePosition >= 0 && s.bytePosition < s.bufferSize,
          "bit reader position outside the input buffer");
  }
  const int32_t context = s.mode.modeContext;
  check((context >= 0 && context <= 15) || context == 64, "mode context that no pair gives");
}

void watchRow(TargetBitmap* target, ImageDescription* image, const uint8_t* row, int32_t rowFlags,
              int32_t rowIndex, int32_t rowCount, uintptr_t userData) {
  Watch& w = *reinterpret_cast<Watch*>(userData);
  check(target == w.target && image == w.image, "row delivered with other records");
  check(rowIndex == w.rows, "rows out of order");
  check(rowIndex < image->height, "more rows than the height");
  check(rowCount == 1, "a delivery of other than one row");
  int32_t flags = MIRL_ROW_BASE;
  if (rowIndex == 0) flags += MIRL_ROW_FIRST;
  if (static_cast<int64_t>(rowIndex) == static_cast<int64_t>(target->rowCount) - 1) {
    flags += MIRL_ROW_LAST;
  }
  check(rowFlags == flags, "row flags wrong");
  check(w.kernel->counts().allocations == kLoadBlocks, "a row delivered before all blocks");
  check(w.kernel->isLiveBlock(row, image->bytesPerLine + 1), "row is not a line buffer");
  w.kernel->forbidAllocation(true);
  if (w.state != nullptr) {
    check(w.state->rowCounter == rowIndex, "row counter out of step");
    // Every row at first, then every 64th, so that tall loads stay fast; the end of the
    // load is checked as well.
    if (rowIndex < 64 || rowIndex % 64 == 0) checkState(*w.state);
  }
  if (w.progress != nullptr) {
    const uint64_t count = w.progress->consumedBits;
    check(w.counts.empty() || w.counts.back() <= count, "the count of bits went down");
    w.counts.push_back(count);
    w.hashes.push_back(rowHash(row, image->width));
  }
  if (w.setup->onRow != nullptr) w.setup->onRow(w.setup->context, rowIndex, row);
  ++w.rows;
}

// The rows a counted load delivered at count p depend on the file's first 24 + ceil(p / 8)
// bytes alone: the middle row's prefix, loaded by itself, gives the same rows up to that one.
void checkPrefix(FuzzKernel& kernel, const uint8_t* file, size_t size, const LoadSetup& setup,
                 const Watch& whole) {
  if (whole.counts.empty()) return;
  const size_t k = whole.counts.size() / 2;
  const uint64_t prefix = static_cast<uint64_t>(kHeaderSize) + (whole.counts[k] + 7) / 8;
  if (prefix > size) return;
  kernel.reset(file, static_cast<size_t>(prefix));
  ImageDescription image = setup.image;
  TargetBitmap target{setup.targetRows};
  LoadSetup plain = setup;
  plain.onRow = nullptr;
  Watch watch{&kernel, &plain, &image, &target, nullptr, 0, nullptr, {}, {}};
  LoadProgress progress{MIRL_PROGRESS_TAG, MIRL_EXTENSION_VERSION, 0};
  watch.progress = &progress;
  LoadRequest request{};
  request.fileName = "fuzz.mirl";
  request.image = &image;
  request.rowCallback = watchRow;
  request.userData = reinterpret_cast<uintptr_t>(&watch);
  request.target = &target;
  loadImage(&request, &progress);
  kernel.forbidAllocation(false);
  kernel.checkNothingHeld();
  check(watch.hashes.size() > k, "a prefix delivered fewer rows than it determines");
  for (size_t y = 0; y <= k; ++y) {
    check(watch.hashes[y] == whole.hashes[y], "a row the prefix determines came out otherwise");
    check(watch.counts[y] == whole.counts[y], "a prefix counted other bits for a row");
  }
}

}  // namespace

LoadReport checkedLoad(FuzzKernel& kernel, const uint8_t* file, size_t size,
                       const LoadSetup& setup) {
  kernel.reset(file, size);
  kernel.failAllocationAt(setup.failAllocationAt);
  kernel.failOpen(setup.failOpen);

  ImageDescription image = setup.image;
  image.palette = 0;
  image.orientation = -99;
  TargetBitmap target{setup.targetRows};
  Watch watch{&kernel, &setup, &image, &target, nullptr, 0, nullptr, {}, {}};
  LoadRequest request{};
  request.fileName = "fuzz.mirl";
  request.image = &image;
  request.rowCallback = watchRow;
  request.userData = reinterpret_cast<uintptr_t>(&watch);
  request.target = &target;

  int32_t result;
  const bool decodable = descriptionIsDecodable(image);
  LoadProgress progress{MIRL_PROGRESS_TAG, MIRL_EXTENSION_VERSION, 0};
  if (setup.throughEntryPoint || !decodable) {
    result = fltLoad(&request);
  } else {
    // The steps of fltLoad, with the decoder state where the row watch can see it. Small
    // pages count their bits, and their middle row's prefix is loaded again at the end.
    const bool counted = setup.failAllocationAt == 0 && !setup.failOpen &&
                         static_cast<int64_t>(image.height) * image.bytesPerLine <= kHashedBytes;
    if (counted) watch.progress = &progress;
    DecoderState s{};
    if (!buildDecoderState(s, image.bytesPerLine)) {
      result = MIRL_LOAD_OUT_OF_MEMORY;
    } else {
      watch.state = &s;
      result = decodeImage(request.fileName, &target, &image, s, watchRow, request.userData,
                           watch.progress);
      checkState(s, result == MIRL_LOAD_TERMINATED);
      if (counted) {
        check(progress.consumedBits == bitsConsumed(s), "the count at the end is not the reader's");
        check(watch.counts.empty() || watch.counts.back() <= progress.consumedBits,
              "the count at the end is below the last row's");
      }
      releaseDecoderState(s);
    }
  }
  kernel.forbidAllocation(false);
  const KernelCounts& c = kernel.counts();
  kernel.checkNothingHeld();

  if (!decodable) {
    check(result == MIRL_LOAD_BAD_DESCRIPTION, "a refused description gave another result");
    check(c.allocations == 0 && c.opens == 0 && c.reads == 0,
          "a refused description acquired something");
    return {result, watch.rows};
  }
  check(result != MIRL_LOAD_BAD_DESCRIPTION, "a decodable description was refused");
  // Every refused allocation, and only that, ends the load with -1; a failed open that was
  // reached ends it with -14.
  check((result == MIRL_LOAD_OUT_OF_MEMORY) == (c.refused > 0),
        "a refused allocation and the out-of-memory result do not go together");
  if (setup.failOpen && c.refused == 0) {
    check(result == MIRL_LOAD_OPEN_FAILED, "a failed open did not end the load with -14");
  }
  // Nothing reaches the host before the header has been read in full.
  const bool headerRead = c.palettes == 1;
  if (result == MIRL_LOAD_OUT_OF_MEMORY) {
    check(watch.rows == 0, "rows delivered by a load that ran out of memory");
    check(c.allocations <= kLoadBlocks, "allocations after a failed one");
    check(c.opens == 0 || c.allocations > kStateBlocks, "file opened without a decoder state");
  } else if (result == MIRL_LOAD_OPEN_FAILED) {
    check(setup.failOpen && c.opens == 0 && c.allocations == kStateBlocks,
          "open failure without a failed open");
  } else if (result == MIRL_LOAD_SHORT_HEADER) {
    check(size < static_cast<size_t>(kHeaderSize) && !headerRead && watch.rows == 0,
          "short header reported for a whole one");
  } else {
    check(result == MIRL_LOAD_COMPLETE || result == MIRL_LOAD_TERMINATED, "unknown result");
    check(size >= static_cast<size_t>(kHeaderSize) && headerRead, "decoded without a header");
    check(c.allocations == kLoadBlocks, "a load that decoded did not take exactly its blocks");
    check(image.palette == kPaletteValue, "palette not handed to the host");
    check(image.orientation == orientationFromFlags(file[kFlagsOffset]), "orientation wrong");
    const int32_t height = image.height > 0 ? image.height : 0;
    if (result == MIRL_LOAD_COMPLETE) {
      check(watch.rows == height, "a complete load did not deliver every row");
    } else {
      check(watch.rows < height, "a terminated load delivered every row");
    }
  }
  if (!headerRead) check(image.orientation == -99, "orientation written without a header");
  if (watch.progress != nullptr && result >= 0) checkPrefix(kernel, file, size, setup, watch);
  return {result, watch.rows};
}

}  // namespace mirl::fuzz
