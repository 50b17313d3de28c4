// Pieces the writers share: mapping rows of pixel values to one colour bit, stdio streams on
// a duplicate of the output's descriptor, and libtiff's messages kept per thread.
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

// A stdio stream on a duplicate of fd; throws HostError naming `name`.
FILE* duplicateAsFile(int fd, const std::string& name);
// Closes the stream and throws HostError if a write or the close failed.
void closeChecked(FILE*& file, const std::string& name);

// libtiff's error handler is process-wide; the last message of the calling thread is kept
// for it. installTiffHandlers is idempotent and thread-safe.
void installTiffHandlers();
const std::string& lastTiffError();

// The Software, DateTime and DocumentName tags of a TIFF directory; false when libtiff refuses.
bool setDocumentTags(TIFF* tiff, const DocumentInfo& info);

// A libtiff writer on a duplicate of fd (the caller's descriptor stays its own); throws
// HostError naming `name` and libtiff's reason.
TIFF* openTiffWriter(int fd, const std::string& name);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_WRITER_SUPPORT_H
