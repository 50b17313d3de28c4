// The reference the counted loads are checked against: a whole file decoded step by step (no
// stretch of steps taken at once, no counted walk: the line decoder with its stretches off, on
// a record that keeps its place as a mask and a position) from one buffer that holds all of
// its coded data, so that the bits taken when a row is delivered are simply the reader's
// position. It counts its bits its own way: no refill ever happens, and none is counted.
#ifndef MIRL_TESTS_SUPPORT_STEPWISE_DECODE_H
#define MIRL_TESTS_SUPPORT_STEPWISE_DECODE_H

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "abi/mirl_abi.h"
#include "format/file_header.h"
#include "linecode/interpolate.h"
#include "linecode/line_decoder.h"
#include "linecode/model_bank.h"

namespace mirl::test {

struct StepwiseDecode {
  int32_t result = MIRL_LOAD_SHORT_HEADER;
  std::vector<std::vector<uint8_t>> rows;  // ceil(width / 8) bytes each, as delivered
  std::vector<int64_t> bitsAtRow;          // bits taken when row i was delivered
  int64_t bitsAtEnd = 0;                   // when the decode ended; kPastTheSlack if it did not
  static constexpr int64_t kPastTheSlack = INT64_MAX;
};

namespace stepwise {

struct Reader {
  uint8_t* inputBuffer;
  ModelBank models;
  uint8_t bitMask;
  int32_t bytePosition;
  ModeState mode;
  int32_t bufferSize;
  HostFile fileHandle;
};

inline int64_t bitsTaken(const Reader& r) {
  return r.bitMask == 0 ? 0 : 8 * int64_t{r.bytePosition} + std::countl_zero(r.bitMask) + 1;
}

}  // namespace stepwise

}  // namespace mirl::test

namespace mirl {
template <>
inline constexpr bool kOpensWindows<test::stepwise::Reader> = false;
}  // namespace mirl

namespace mirl::test {

// Decodes the file's bytes as the module's frame loop does, pair by pair. `slack` zero bytes
// follow the coded data in the buffer; a decode that runs past them (its reader comes back to
// the buffer's start) is ended at the line where that shows, with bitsAtEnd kPastTheSlack and
// no row delivered from that line on.
inline StepwiseDecode decodeStepwise(const std::vector<uint8_t>& file, size_t slack = 65536) {
  StepwiseDecode out;
  if (file.size() < static_cast<size_t>(kHeaderSize)) return out;
  const FileHeader header = parseHeader(file.data());
  const uint32_t width = header.width;
  const int32_t height = header.height;
  const uint8_t flags = header.flags;
  const uint16_t variant = header.codingVariant;
  std::vector<uint8_t> buffer(file.begin() + kHeaderSize, file.end());
  const size_t coded = buffer.size();
  buffer.resize(coded + slack, 0);
  auto models = std::make_unique<ModelSet>();
  stepwise::Reader r{buffer.data(),
                     models->bank,
                     0,
                     -1,
                     ModeState{0, 0, kInitialModeContext, 0},
                     static_cast<int32_t>(buffer.size()),
                     -1};
  const uint32_t bytesPerLine = 4 * ((width + 31) / 32);
  const LineGeometry g{width, bytesPerLine + 1, variantAppliesLineEndRule(variant),
                       tier3WidthFromFlags(flags)};
  std::vector<uint8_t> coding(bytesPerLine + 1, 0xFF), reference(bytesPerLine + 1, 0xFF),
      synthesised(bytesPerLine + 1, 0xFF);
  DeferredMode deferred;
  const size_t pixelBytes = (width + 7) / 8;
  auto deliver = [&](const std::vector<uint8_t>& row) {
    out.rows.emplace_back(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(pixelBytes));
    out.bitsAtRow.push_back(stepwise::bitsTaken(r));
  };
  // The reader's place only moves on, but past the slack it would start the buffer again.
  int64_t reached = 0;
  bool pastTheSlack = false;
  auto stillInside = [&] {
    const int64_t now = stepwise::bitsTaken(r);
    pastTheSlack =
        pastTheSlack || now < reached || now > 8 * static_cast<int64_t>(buffer.size() - 8);
    reached = now;
    return !pastTheSlack;
  };
  auto codeLine = [&] {
    std::fill(coding.begin(), coding.begin() + bytesPerLine, 0);
    LineChanges unknown;
    LineChanges unused;
    const LineResult result = decodeLine<stepwise::Reader, false>(coding.data(), reference.data(),
                                                                  g, deferred, r, unknown, unused);
    return stillInside() && result == LineResult::Finished;
  };
  const int32_t pairCount = height / 2 + height % 2;
  const bool oddHeight = height % 2 != 0;
  out.result = MIRL_LOAD_COMPLETE;
  for (int32_t pair = 0; pair < pairCount; ++pair) {
    const bool singleRow = oddHeight && pair == height / 2;
    const int32_t interpolated = variantHasPairFlags(variant) && !singleRow ? readBit(r) : 0;
    if (!stillInside() || !codeLine()) {
      out.result = MIRL_LOAD_TERMINATED;
      break;
    }
    if (singleRow) {
      deliver(coding);
      break;
    }
    if (interpolated != 0) {
      interpolateLine(reference.data(), coding.data(), synthesised.data(), width, bytesPerLine);
      deliver(synthesised);
      deliver(coding);
    } else {
      deliver(coding);
      std::swap(coding, reference);
      if (!codeLine()) {
        out.result = MIRL_LOAD_TERMINATED;
        break;
      }
      deliver(coding);
    }
    std::swap(coding, reference);
  }
  out.bitsAtEnd = pastTheSlack ? StepwiseDecode::kPastTheSlack : stepwise::bitsTaken(r);
  return out;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_STEPWISE_DECODE_H
