// The host library: loads the filter module as a plugin, identifies files through fltInfo and
// streams the rows of a load to a RowSink, one row at a time, so that memory does not grow
// with the image's height. It turns the module's result codes and what it observes of the
// module's reads into a LoadReport: complete, ended early (result 0), truncated (a read past
// the end of the file) or failed.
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
  Truncated,   // the module read past the end of the file: rows from there on filled
  Failed       // a negative result: the sink got no rows (or an incomplete set)
};

struct LoadReport {
  LoadStatus status = LoadStatus::Failed;
  int32_t result = 0;       // fltLoad's result
  int32_t rowsDecoded = 0;  // rows taken from the module's deliveries
  int32_t height = 0;
  std::string message;  // for anything but Complete: the cause and the rows decoded
  // For recheckEnd: rows delivered before the first read of the file that came back short
  // (-1 when none did), and hashes of the rows delivered after it.
  int32_t rowsBeforeShortRead = -1;
  std::vector<uint64_t> hashesAfterShortRead;
};

// The message for a negative fltLoad result.
std::string loadResultMessage(int32_t result);

// Loads the file and streams every row to the sink. Rows the module did not decode (after a
// terminator, or from the point where it read past the end of the file) are given as rows of
// pixel value 1, the colour every line starts with; so are the rows from keepRows on. The
// sink is not given rows after a Failed result and end() is not called then. Throws what the
// sink threw, HostError when the module breaks the row protocol, LoadCancelled when cancel
// was raised.
LoadReport loadRows(const FilterModule& module, const std::string& path, const FileSummary& summary,
                    RowSink& sink, const std::atomic<bool>* cancel = nullptr,
                    int32_t keepRows = INT32_MAX);

// Where the file's data ends inside the module's input buffer, the module goes on decoding the
// bytes an earlier block left there, and the rows it makes of them look decoded. recheckEnd
// decodes the file a second time with those leftover bytes inverted and keeps as decoded only
// the rows that come out the same: it lowers report.rowsDecoded to them, reports the file as
// truncated when its end depended on the leftover bytes, and returns true when rows already
// streamed as decoded were not (the caller then loads again into a fresh sink, passing the new
// report.rowsDecoded as keepRows). Damaged loads are always worth it; a Complete one only with
// evenIfComplete, since every file's last block comes back short and the check doubles the
// decoding time. Nothing is streamed here.
bool recheckEnd(const FilterModule& module, const std::string& path, const FileSummary& summary,
                LoadReport& report, bool evenIfComplete = false,
                const std::atomic<bool>* cancel = nullptr);

}  // namespace mirl

#endif  // MIRL_HOST_PLUGIN_HOST_H
