// The host library: loads the filter module as a plugin, identifies files through fltInfo and
// streams the rows of a load to a RowSink, one row at a time, so that memory does not grow
// with the image's height. It turns the module's result codes and what it observes of the
// module's reads into a LoadReport: complete, ended early (result 0), truncated (the file
// ends before its data does) or failed. Which rows of a damaged file are its own is decided
// in host/damage_analysis.h, on top of the observed loads declared here.
//
// Exceptions are used on this side of the boundary only: nothing thrown by a sink crosses
// into the module; it is held and rethrown once fltLoad has returned.
#ifndef MIRL_HOST_PLUGIN_HOST_H
#define MIRL_HOST_PLUGIN_HOST_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_kernel.h"
#include "host/mirl_abi.h"

namespace mirl {

// A failure that names its cause; the message is ready to show to a user.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by loadRows when the cancel flag was raised during the load.
class LoadCancelled : public HostError {
 public:
  LoadCancelled() : HostError("interrupted") {}
};

// Where a module is looked for: the explicit path alone when one is given, else the
// MIRL_MODULE environment variable alone when it is set; otherwise beside the binary that
// holds the host (libmirlhost, or a program with the host linked in): in its folder, in
// mirl/ below it and in the library folder's mirl/ beside it, then the install location.
// Each place is relative to where that binary is, so an installed tree works under any
// prefix and when moved.
std::vector<std::string> moduleCandidates(const std::string& explicitPath);

// The module, opened with dlopen and its two entry points looked up. Opening the first one
// also installs the host's kernel services (the POSIX kernel with reads watched per thread).
class FilterModule {
 public:
  explicit FilterModule(const std::string& path);  // throws HostError
  // The first candidate that exists; throws HostError listing every place tried. A module
  // named by explicitPath or MIRL_MODULE that is missing or does not load is an error.
  static FilterModule locate(const std::string& explicitPath);
  ~FilterModule();
  FilterModule(FilterModule&& other) noexcept;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  FilterModule& operator=(FilterModule&&) = delete;

  const std::string& path() const { return path_; }
  FltInfoFunction info() const { return info_; }
  FltLoadFunction load() const { return load_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  FltInfoFunction info_ = nullptr;
  FltLoadFunction load_ = nullptr;
};

// What a file holds, from fltInfo and the header's switches.
struct FileSummary {
  FileInfo info{};       // as fltInfo filled it
  uint8_t flags = 0;     // header flags byte
  uint8_t polarity = 0;  // bits 0-3: 0 means pixel value 0 is black
  uint16_t codingVariant = 0;
  int32_t tier3Width = 3;  // bits of the tier-3 run escape literal
  int64_t fileSize = 0;
  bool zeroIsBlack() const { return polarity == 0; }
  bool pairFlags() const { return codingVariant > 1; }
  bool lineEndRule() const { return codingVariant != 0; }
};

enum class IdentifyStatus { InFormat, NotThisFormat, CannotOpen };

struct Identification {
  IdentifyStatus status = IdentifyStatus::CannotOpen;
  FileSummary summary;  // filled for InFormat
  std::string reason;   // why not, for the other two
  int error = 0;        // for CannotOpen: the errno of the failed stat or open
};

// Opens the file through the host kernel, asks fltInfo, reads the header's switches and
// closes the file again.
Identification identify(const FilterModule& module, const std::string& path);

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

// ---- One observed load ---------------------------------------------------------------------
//
// The module never examines the count its refill reads return, and it decodes on through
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
};

class RowObserver {
 public:
  virtual ~RowObserver() = default;
  // Once, before the first row; also after a load (result >= 0) that delivered none.
  virtual void begin(const RowFormat& format) = 0;
  // Every row the module delivers, as RowSink::row gives them, with whether a read of the
  // file had come back short (or returned nothing) before it.
  virtual void row(const uint8_t* pixels, int32_t index, bool afterShortRead,
                   bool afterEmptyRead) = 0;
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

#endif  // MIRL_HOST_PLUGIN_HOST_H
