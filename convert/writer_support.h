// Pieces the writers share: mapping rows of pixel values to one colour bit, the channel every
// byte of an output goes through (so that any failed write fails the file), libtiff on that
// channel, and libtiff's messages kept per thread.
#ifndef MIRL_CONVERT_WRITER_SUPPORT_H
#define MIRL_CONVERT_WRITER_SUPPORT_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/document_info.h"
#include "host/plugin_host.h"

namespace mirl::tool {

// Whether a palette entry is shown as black (the darker half of the range).
inline bool isBlack(const HostPaletteEntry& e) {
  return e.red + e.green + e.blue < 3 * 128;
}

// Turns rows of pixel values into rows of one chosen colour bit: out = 1 where the pixel's
// palette colour is black (oneMeansBlack) or white (not oneMeansBlack). Per byte:
// (v AND mask of value 1) OR (NOT v AND mask of value 0). Bits past the width are cleared.
class ColourMap {
 public:
  ColourMap() = default;
  ColourMap(const RowFormat& format, bool oneMeansBlack);
  const uint8_t* map(const uint8_t* values);
  size_t bytes() const { return bytes_; }  // (width + 7) / 8

 private:
  uint8_t mask0_ = 0, mask1_ = 0xFF, last_ = 0xFF;
  size_t bytes_ = 0;
  std::vector<uint8_t> out_;
};

// Bytes on their way to an output's descriptor, through a buffer of its own. A write that falls
// short is taken up where it stopped; the first that fails is kept, nothing after it is
// written, and flush() or check() throw it: a writer can pass bytes on from code that must not
// throw (libpng's and libtiff's callbacks) and still fail the file.
class OutputChannel {
 public:
  static constexpr size_t kBufferBytes = 64 * 1024;
  // The descriptor stays the caller's; `name` is what messages call the output.
  OutputChannel(int fd, std::string name, size_t bufferBytes = kBufferBytes);
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Buffered; false once a write has failed. Never throws.
  bool write(const void* data, size_t size);
  // Writes out the buffer; throws as check() does.
  void flush();
  // Throws HostError "NAME: write failed: REASON" once a write has failed.
  void check() const;
  bool failed() const { return error_ != 0; }
  // Records a failure found outside the channel (the errno of a call on the descriptor).
  void recordError(int error);

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  bool drain();

  int fd_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  int error_ = 0;
};

// libtiff's error handler is process-wide; the last message of the calling thread is kept
// for it. installTiffHandlers is idempotent and thread-safe.
void installTiffHandlers();
const std::string& lastTiffError();

// The Software, DateTime and DocumentName tags of a TIFF directory; false when libtiff refuses.
bool setDocumentTags(TIFF* tiff, const DocumentInfo& info);

// A libtiff writer whose every read, write and seek goes through an OutputChannel on fd (the
// descriptor stays the caller's). libtiff's encoders drop the result of the writes they make
// when their buffer fills, so a file with a hole could pass as written: here the first failed
// write is kept (a short one is taken up where it stopped), and fail() and close() report it.
class TiffOutput {
 public:
  // Throws HostError naming `name` and the reason.
  TiffOutput(int fd, std::string name);
  ~TiffOutput();  // closes the writer, if close() was not called, without any check
  TiffOutput(const TiffOutput&) = delete;
  TiffOutput& operator=(const TiffOutput&) = delete;

  TIFF* get() const { return tiff_; }
  // Throws the first write error, if any so far.
  void check() const { channel_.check(); }
  // Writes what libtiff holds, closes the writer and throws the first error.
  void close();
  // Throws "NAME: write failed: REASON" after a failed write, else "NAME: TIFF WHAT: libtiff's
  // reason".
  [[noreturn]] void fail(const std::string& what) const;

 private:
  OutputChannel channel_;
  TIFF* tiff_ = nullptr;
};

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_WRITER_SUPPORT_H
