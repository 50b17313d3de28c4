#include "filter/load_driver.h"

#include <cstring>
#include <utility>

#include "abi/host_kernel.h"
#include "entropy/adaptive_model.h"
#include "entropy/bit_reader.h"
#include "format/file_header.h"
#include "linecode/interpolate.h"
#include "linecode/line_decoder.h"

namespace mirl {

namespace {

// Calls f on every model slot of the bank in the order of allocation (and of release): the
// 12 pair models by context; the first-mode models of contexts 0 and 8, then their
// second-mode models; the nibble model; the six run models; the repeat-count model.
template <class F>
void forEachModelSlot(ModelBank& bank, F&& f) {
  for (PairModel*& slot : bank.pairModels) f(slot);
  for (int32_t entry : {0, 8, 1, 9}) f(bank.modeModels[entry]);
  f(bank.nibbleModel);
  for (SmallModel*& slot : bank.runModels) f(slot);
  f(bank.repeatCountModel);
}

struct Delivery {
  TargetBitmap* target;
  ImageDescription* image;
  RowCallback rowCallback;
  uintptr_t userData;
  LoadProgress* progress;  // null unless the host asked for the count of bits consumed
};

// Hands one finished row to the host, at most height rows in all.
void deliverRow(DecoderState& s, const Delivery& d, const uint8_t* row) {
  const int32_t r = s.rowCounter;
  if (r >= d.image->height) return;
  int32_t flags = MIRL_ROW_BASE;
  if (r == 0) flags += MIRL_ROW_FIRST;
  if (static_cast<int64_t>(r) == static_cast<int64_t>(d.target->rowCount) - 1) {
    flags += MIRL_ROW_LAST;
  }
  if (d.progress != nullptr) d.progress->consumedBits = bitsConsumed(s);
  d.rowCallback(d.target, d.image, row, flags, r, 1, d.userData);
  s.rowCounter = r + 1;
}

}  // namespace

bool descriptionIsDecodable(const ImageDescription& image) {
  const int64_t bytesPerLine = image.bytesPerLine;
  if (bytesPerLine <= 0 || image.width < 0) return false;
  // The input buffer is 5 x bytes per line and must be an int32 size (which also keeps
  // bytes per line + 1 within int32).
  if (5 * bytesPerLine > INT32_MAX) return false;
  // Line reconstruction reads the reference line up to pixel W: the row must fit.
  const int64_t bytesNeeded = (static_cast<int64_t>(image.width) + 7) / 8;
  return bytesNeeded <= bytesPerLine;
}

bool buildDecoderState(DecoderState& s, int32_t bytesPerLine) {
  s.bufferSize = 5 * bytesPerLine;
  s.inputBuffer = static_cast<uint8_t*>(hkAllocate(s.bufferSize));
  if (s.inputBuffer == nullptr) return false;
  std::memset(s.inputBuffer, 0, static_cast<size_t>(s.bufferSize));
  bool complete = true;
  forEachModelSlot(s.models, [&complete](auto*& slot) {
    using Model = std::remove_reference_t<decltype(*slot)>;
    if (!complete) return;
    slot = static_cast<Model*>(hkAllocate(static_cast<int32_t>(sizeof(Model))));
    if (slot == nullptr) complete = false;
  });
  if (!complete) {
    releaseDecoderState(s);
    return false;
  }
  forEachModelSlot(s.models, [](auto*& slot) { initModel(*slot); });
  s.mode = ModeState{0, 0, kInitialModeContext, 0};
  s.rowCounter = 0;
  s.refills = 0;
  return true;
}

void releaseDecoderState(DecoderState& s) {
  if (s.inputBuffer != nullptr) hkFree(s.inputBuffer);
  s.inputBuffer = nullptr;
  forEachModelSlot(s.models, [](auto*& slot) {
    if (slot != nullptr) hkFree(slot);
    slot = nullptr;
  });
}

int32_t decodeImage(const char* fileName, TargetBitmap* target, ImageDescription* image,
                    DecoderState& s, RowCallback rowCallback, uintptr_t userData,
                    LoadProgress* progress) {
  DeferredMode deferred;
  const HostFile file = hkOpen(fileName, HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (file < 0) return MIRL_LOAD_OPEN_FAILED;
  s.fileHandle = file;

  // The header in three reads: the magic (not checked), offsets 4 to 21 ending with the
  // flags byte, the coding variant.
  uint8_t bytes[kHeaderSize];
  if (hkRead(file, bytes, 4) < 4 || hkRead(file, bytes + 4, 18) < 18 ||
      hkRead(file, bytes + 22, 2) < 2) {
    hkClose(file);
    return MIRL_LOAD_SHORT_HEADER;
  }
  const FileHeader header = parseHeader(bytes);
  const uint8_t flags = header.flags;
  const uint16_t variant = header.codingVariant;

  image->orientation = orientationFromFlags(flags);
  const LineGeometry geometry{static_cast<uint32_t>(image->width),
                              static_cast<uint32_t>(image->bytesPerLine) + 1,
                              variantAppliesLineEndRule(variant), tier3WidthFromFlags(flags)};
  HostPaletteEntry entries[2];
  paletteFromFlags(flags, entries);
  image->palette = hkCreatePalette(entries, image->paletteSize);
  startBitReader(s);

  const int32_t bufferLength = image->bytesPerLine + 1;
  uint8_t* lineA = static_cast<uint8_t*>(hkAllocate(bufferLength));
  uint8_t* lineB = lineA != nullptr ? static_cast<uint8_t*>(hkAllocate(bufferLength)) : nullptr;
  uint8_t* lineC = lineB != nullptr ? static_cast<uint8_t*>(hkAllocate(bufferLength)) : nullptr;
  if (lineC == nullptr) {
    if (lineA != nullptr) hkFree(lineA);
    if (lineB != nullptr) hkFree(lineB);
    hkClose(file);
    return MIRL_LOAD_OUT_OF_MEMORY;
  }
  std::memset(lineA, 0xFF, static_cast<size_t>(bufferLength));
  std::memset(lineB, 0xFF, static_cast<size_t>(bufferLength));
  std::memset(lineC, 0xFF, static_cast<size_t>(bufferLength));

  const Delivery delivery{target, image, rowCallback, userData, progress};
  const size_t bytesPerLine = static_cast<size_t>(image->bytesPerLine);
  uint8_t* coding = lineA;
  uint8_t* reference = lineB;
  // The changing elements of the coded lines, recorded as each is decoded and read back when
  // it is the reference line: kept here for the two coded lines (the synthesised row is never
  // a reference), so that nothing is allocated for them. The line above the first row is
  // all 1 and has none.
  LineChanges changesA;
  LineChanges changesB;
  LineChanges* codingChanges = &changesA;
  LineChanges* referenceChanges = &changesB;
  setNoChanges(changesB, geometry.width);
  auto codeLine = [&]() {
    std::memset(coding, 0, bytesPerLine);
    return decodeLine(coding, reference, geometry, deferred, s, *referenceChanges, *codingChanges);
  };

  // The frame loop over line pairs. A pair is either two coded lines, or (flag bit 1) one
  // coded line with the row above it synthesised; an odd height ends with a single row.
  const int32_t height = image->height;
  const int32_t pairCount = height / 2 + height % 2;
  const bool oddHeight = height % 2 != 0;
  int32_t result = MIRL_LOAD_COMPLETE;
  for (int32_t pair = 0; pair < pairCount; ++pair) {
    const bool singleRow = oddHeight && pair == height / 2;
    const int32_t interpolated = variantHasPairFlags(variant) && !singleRow ? readBit(s) : 0;
    if (codeLine() == LineResult::Terminated) {
      result = MIRL_LOAD_TERMINATED;
      break;
    }
    if (singleRow) {
      deliverRow(s, delivery, coding);
      break;
    }
    if (interpolated != 0) {
      interpolateLine(reference, coding, lineC, geometry.width,
                      static_cast<uint32_t>(bytesPerLine));
      deliverRow(s, delivery, lineC);
      deliverRow(s, delivery, coding);
    } else {
      deliverRow(s, delivery, coding);
      std::swap(coding, reference);
      std::swap(codingChanges, referenceChanges);
      if (codeLine() == LineResult::Terminated) {
        result = MIRL_LOAD_TERMINATED;
        break;
      }
      deliverRow(s, delivery, coding);
    }
    // The pair's last row is the reference line of the next pair.
    std::swap(coding, reference);
    std::swap(codingChanges, referenceChanges);
  }

  hkFree(lineA);
  hkFree(lineB);
  hkFree(lineC);
  hkClose(file);
  if (progress != nullptr) progress->consumedBits = bitsConsumed(s);
  return result;
}

bool progressIsUsable(const LoadProgress* progress) {
  return progress != nullptr && progress->tag == MIRL_PROGRESS_TAG &&
         progress->version >= MIRL_EXTENSION_VERSION;
}

int32_t loadImage(LoadRequest* request, LoadProgress* progress) {
  if (!progressIsUsable(progress)) progress = nullptr;
  if (progress != nullptr) progress->consumedBits = 0;
  if (request == nullptr || request->image == nullptr || request->target == nullptr ||
      request->rowCallback == nullptr || !descriptionIsDecodable(*request->image)) {
    return MIRL_LOAD_BAD_DESCRIPTION;
  }
  DecoderState s{};
  if (!buildDecoderState(s, request->image->bytesPerLine)) return MIRL_LOAD_OUT_OF_MEMORY;
  int32_t result = decodeImage(request->fileName, request->target, request->image, s,
                               request->rowCallback, request->userData, progress);
  releaseDecoderState(s);
  return result;
}

}  // namespace mirl
