// The bilevel image formats the mirl command writes and reads: PNG (1-bit greyscale), PBM
// (P4) and TIFF with CCITT Group 4 compression. Writers are RowSinks fed one row at a time;
// readers are RowSources read one row at a time, so neither holds a whole image.
#ifndef MIRL_TOOLS_IMAGE_IO_H
#define MIRL_TOOLS_IMAGE_IO_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/plugin_host.h"

namespace mirl::tool {

enum class ImageFormat { Png, Pbm, Tiff };

// "png", "pbm", "tiff" or "tif", in any case.
std::optional<ImageFormat> formatFromName(std::string_view name);
// From a path's extension (.png, .pbm, .tif, .tiff).
std::optional<ImageFormat> formatFromPath(const std::string& path);
const char* extensionOf(ImageFormat format);  // ".png", ".pbm", ".tif"
const char* nameOf(ImageFormat format);       // "PNG", "PBM", "TIFF"

// A writer of the given format to the open descriptor fd (left open: the writer works on a
// duplicate). Rows arrive as pixel values and are written in their palette's colours. Errors
// are thrown as HostError naming `name`.
std::unique_ptr<RowSink> makeWriter(ImageFormat format, int fd, const std::string& name);

// Whether a palette entry is shown as black (the darker half of the range).
inline bool isBlack(const HostPaletteEntry& e) {
  return e.red + e.green + e.blue < 3 * 128;
}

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
