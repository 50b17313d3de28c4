// The images `mirl encode` reads: PBM (P4), PNG of any colour type and TIFF (bilevel or 8-bit
// grey, strips). Each is a RowSource read one row at a time. The formats `mirl convert`
// writes are in output_formats.h.
#ifndef MIRL_TOOLS_IMAGE_IO_H
#define MIRL_TOOLS_IMAGE_IO_H

#include <cstdint>
#include <memory>
#include <string>

#include "host/plugin_host.h"

namespace mirl::tool {

// Rows of a bilevel image being read, with 1 for black: eight pixels to a byte, leftmost in the
// most significant bit, (width + 7) / 8 bytes, bits past the width cleared.
class RowSource {
 public:
  virtual ~RowSource() = default;
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // The next row, from row 0 to height - 1; throws HostError on a read error.
  virtual void next(uint8_t* blackBits) = 0;

 protected:
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// Opens a PBM, PNG or TIFF file, recognised by its first bytes. Greyscale and colour pixels
// are black when their luminance is below half. Throws HostError.
std::unique_ptr<RowSource> openImage(const std::string& path);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_IMAGE_IO_H
