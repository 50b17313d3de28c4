// What a decode of a file comes to, for every pass and every face: the rows' format and sink,
// the one classification of a load's outcome, its message, and the one fill of the rows a
// file does not determine.
#ifndef MIRL_HOST_LOAD_REPORT_H
#define MIRL_HOST_LOAD_REPORT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "abi/host_kernel.h"

namespace mirl {

// Bytes of one row as the host hands them to the module: whole 32-bit words.
int32_t paddedBytesPerLine(int32_t width);

// The image a sink receives: size and the two palette colours of pixel values 0 and 1.
struct RowFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerLine = 0;  // of the rows passed to RowSink::row
  HostPaletteEntry palette[2] = {};
};

// A row of pixel value 1 in that format, the padding past the width cleared.
std::vector<uint8_t> blankRowOf(const RowFormat& format);

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row.
  virtual void begin(const RowFormat& format) = 0;
  // Every row from 0 to height - 1, in order: pixel values, eight to a byte, leftmost pixel
  // in the most significant bit, the bits past the width cleared. Valid during the call.
  virtual void row(const uint8_t* pixels, int32_t index) = 0;
  // After the last row.
  virtual void end() = 0;
};

enum class LoadStatus {
  Complete,    // every row decoded
  EndedEarly,  // result 0, or fewer rows than the height: the rest filled with value 1
  Truncated,   // the file ends before its data does: rows from there on filled
  Failed       // a negative result, or the file changed between reads: no rows (or not all)
};

struct LoadReport {
  LoadStatus status = LoadStatus::Failed;
  int32_t result = 0;       // fltLoad's result
  int32_t rowsDecoded = 0;  // rows taken from the module's deliveries
  int32_t height = 0;
  std::string message;  // for anything but Complete: the cause and the rows decoded
};

// The message for a negative fltLoad result.
std::string loadResultMessage(int32_t result);

// Sets report.message from its status and rows decoded.
void describeDamage(LoadReport& report);

// The report of a load that returned result (0 or more) with rowsKept rows of the file's own:
// Truncated when the file's bytes ended before its data did, else EndedEarly when fewer rows
// than the height were delivered or the stream ended with a terminator, else Complete. The
// one classification every decode of the host library uses.
LoadReport classifyLoad(int32_t result, int32_t height, int32_t delivered, int32_t rowsKept,
                        bool truncated);

// A Failed report with the message.
LoadReport failedLoad(int32_t height, int32_t result, std::string message);

// Gives the sink rows of pixel value 1 (the colour every line starts with) for rows from to
// the last, then ends it: the one fill of the rows a file does not determine. Throws
// LoadCancelled when cancel is raised.
void fillUndetermined(RowSink& sink, const RowFormat& format, int32_t from,
                      const std::atomic<bool>* cancel);

}  // namespace mirl

#endif  // MIRL_HOST_LOAD_REPORT_H
