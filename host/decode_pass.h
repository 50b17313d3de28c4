// One load of a file through the module, watched from the host's side, and the trusting load
// built on it.
#ifndef MIRL_HOST_DECODE_PASS_H
#define MIRL_HOST_DECODE_PASS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "host/identification.h"
#include "host/load_report.h"
#include "host/module_location.h"

namespace mirl {

//// The module never examines the count its refill reads return, and it decodes on through
// whatever its input buffer holds past the end of the file. A pass is one fltLoad watched
// from the host's side: which read came back short, how many rows had been delivered by then,
// and, when asked for, every byte a read did not take from the file filled with a
// continuation chosen by the host. The host also chooses the bytes per line the module is
// given, and with them the size of its input block (five lines) and so where the block
// boundaries, the moments of its reads, fall in the file.

struct PassSettings {
  int32_t moduleBytesPerLine = 0;  // 0: paddedBytesPerLine(width)
  bool continuePastEnd = false;    // fill what reads do not take from the file
  uint64_t continuation = 0;       // 0: zero bytes, others pseudo-random bytes
  bool countBits = false;          // through the module's counted load (it must offer one)
};

struct PassRecord {
  int32_t result = 0;     // fltLoad's result
  int32_t delivered = 0;  // rows the module delivered
  // Rows delivered before the first read of the file that came back short (-1: none did),
  // the bytes read from the file before that read and what it returned.
  int32_t rowsBeforeShortRead = -1;
  int64_t bytesBeforeShortRead = 0;
  int32_t shortReadGot = 0;
  // Rows delivered before the first read that returned nothing (-1: none did).
  int32_t rowsBeforeEmptyRead = -1;
  int64_t bytesRead = 0;  // from the file, the header's reads included
  std::string ioFailure;  // a read or seek of the file that failed, as a message
  // With countBits: the coded bits the module had consumed when the load returned.
  uint64_t consumedBits = 0;
};

class RowObserver {
 public:
  virtual ~RowObserver() = default;
  // Once, before the first row; also after a load (result >= 0) that delivered none.
  virtual void begin(const RowFormat& format) = 0;
  // Every row the module delivers, as RowSink::row gives them, with whether a read of the
  // file had come back short (or returned nothing) before it, and (in a pass that counts
  // bits, else 0) the coded bits the module had consumed when it delivered the row.
  virtual void row(const uint8_t* pixels, int32_t index, bool afterShortRead, bool afterEmptyRead,
                   uint64_t consumedBits) = 0;
};

// Runs one load of the file. Throws what the observer threw, HostError when the module breaks
// the row protocol, LoadCancelled when cancel was raised.
PassRecord runPass(const FilterModule& module, const std::string& path, const FileSummary& summary,
                   const PassSettings& settings, RowObserver& observer,
                   const std::atomic<bool>* cancel = nullptr);

// Loads the file once and streams every row to the sink, trusting every row decoded before
// the module read a whole block past the end of the file (the rows decoded from the block
// that holds the file's end may be made up: decodeFile, in host/damage_analysis.h, tells).
// Rows the module did not decode (after a terminator, or from that empty read on) are given as
// rows of pixel value 1, the colour every line starts with. The sink is not given rows after a
// Failed result and end() is not called then. Throws as runPass does, and what the sink threw.
LoadReport loadRows(const FilterModule& module, const std::string& path, const FileSummary& summary,
                    RowSink& sink, const std::atomic<bool>* cancel = nullptr);

}  // namespace mirl

#endif  // MIRL_HOST_DECODE_PASS_H
