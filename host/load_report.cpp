/*
 * Holds the shared arithmetic and wording for the outcome of a load. classifyLoad picks the status
 * from the counts and lets describeDamage word it, while failedLoad takes its message from the
 * caller. fillUndetermined completes a sink that has already begun, using one blank row for every
 * missing index.
 */
#include "host/load_report.h"

#include <algorithm>

#include "abi/mirl_abi.h"
#include "host/host_error.h"

namespace mirl {

int32_t paddedBytesPerLine(int32_t width) {
  // Rounds up to whole 32-bit words: width 33 gives 64 / 32 = 2 words, 8 bytes. The sum is 64-bit
  // because adding 31 to a width near INT32_MAX would overflow.
  return static_cast<int32_t>(4 * ((static_cast<int64_t>(width) + 31) / 32));
}

std::string loadResultMessage(int32_t result) {
  switch (result) {
    case MIRL_LOAD_OUT_OF_MEMORY:
      return "out of memory while decoding";
    case MIRL_LOAD_BAD_DESCRIPTION:
      return "the image's size cannot be decoded into";
    case MIRL_LOAD_SHORT_HEADER:
      return "the header is shorter than 24 bytes";
    case MIRL_LOAD_OPEN_FAILED:
      return "the module could not open the file";
    default:
      return "the module failed with result " + std::to_string(result);
  }
}

// Leaves the message alone for Complete and Failed.
void describeDamage(LoadReport& report) {
  const std::string rows =
      std::to_string(report.rowsDecoded) + " of " + std::to_string(report.height) + " rows";
  if (report.status == LoadStatus::Truncated) {
    report.message = "truncated: the file ends after " + rows;
  } else if (report.status == LoadStatus::EndedEarly) {
    report.message = "the coded data ends after " + rows;
  }
}

std::vector<uint8_t> blankRowOf(const RowFormat& format) {
  std::vector<uint8_t> row(static_cast<size_t>(format.bytesPerLine), 0);
  const int32_t pixelBytes = (format.width + 7) / 8;
  std::fill(row.begin(), row.begin() + pixelBytes, 0xFF);
  // Width 10 takes 2 bytes, and the last becomes 0xFF << 6 cut to 0xC0, its top two bits. A
  // multiple of 8 is skipped, as a shift by 8 would clear a full byte.
  if (format.width % 8 != 0)
    row[pixelBytes - 1] = static_cast<uint8_t>(0xFF << (8 - format.width % 8));
  return row;
}

LoadReport classifyLoad(int32_t result, int32_t height, int32_t delivered, int32_t rowsKept,
                        bool truncated) {
  LoadReport report;
  report.height = height;
  report.result = result;
  report.rowsDecoded = rowsKept;
  // Truncation wins over an early end. The choice between the other two rests on delivered, while
  // the message counts rowsKept.
  if (truncated) {
    report.status = LoadStatus::Truncated;
  } else if (result == MIRL_LOAD_TERMINATED || delivered < height) {
    report.status = LoadStatus::EndedEarly;
  } else {
    report.status = LoadStatus::Complete;
  }
  describeDamage(report);
  return report;
}

LoadReport failedLoad(int32_t height, int32_t result, std::string message) {
  LoadReport report;
  report.height = height;
  report.result = result;
  report.status = LoadStatus::Failed;
  report.message = std::move(message);
  return report;
}

void fillUndetermined(RowSink& sink, const RowFormat& format, int32_t from,
                      const std::atomic<bool>* cancel) {
  if (from < format.height) {
    const std::vector<uint8_t> blank = blankRowOf(format);
    for (int32_t y = from; y < format.height; ++y) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw LoadCancelled();
      sink.row(blank.data(), y);
    }
  }
  // Reached even when no row was missing, so the sink is ended either way; a cancel or a throwing
  // row leaves it without end().
  sink.end();
}

}  // namespace mirl
