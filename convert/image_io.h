// The images `mirl encode` reads: netpbm (P1 to P7, several images one after another in a
// file), PNG of every colour type, and TIFF of every kind libtiff reads (each directory that
// is not a reduced image or a mask is a page). A page is read one row at a time: as black
// bits when the file stores it bilevel, otherwise as luminance with any transparency already
// composited onto white. Turning luminance into black and white is bilevel_conversion.h's
// job. The formats `mirl convert` writes are in output_formats.h.
#ifndef MIRL_CONVERT_IMAGE_IO_H
#define MIRL_CONVERT_IMAGE_IO_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/plugin_host.h"

namespace mirl::tool {

// What a page's pixels are in the file.
enum class PixelKind { Bilevel, Grey, Colour };

// One page of an image file, from its first row on.
class PageReader {
 public:
  virtual ~PageReader() = default;
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  PixelKind kind() const { return kind_; }
  // Bilevel pages: the next row as (width + 7) / 8 bytes, 1 for black, leftmost pixel in the
  // most significant bit, bits past the width cleared. Throws HostError.
  virtual void nextBits(uint8_t* blackBits);
  // Grey and colour pages: the next row as one luminance byte a pixel, 0 black to 255 white.
  // Throws HostError.
  virtual void nextLuminance(uint8_t* luminance);

 protected:
  int32_t width_ = 0;
  int32_t height_ = 0;
  PixelKind kind_ = PixelKind::Bilevel;
};

// An open image file and the pages in it.
class ImageFile {
 public:
  virtual ~ImageFile() = default;
  int pageCount() const { return pageCount_; }
  // Page `index` (from 0), read from its first row; asking again starts the page over. The
  // reader uses the file: at most one is in use at a time, and none outlives the file.
  virtual std::unique_ptr<PageReader> page(int index) = 0;

 protected:
  int pageCount_ = 0;
};

// Where the libraries' warnings go: each is a line naming the file.
using WarningSink = std::function<void(const std::string&)>;

// Opens a netpbm, PNG or TIFF file, recognised by its first bytes. Read errors, libpng's and
// libtiff's included, are thrown as HostError naming the file; warnings go to `warnings`.
std::unique_ptr<ImageFile> openImage(const std::string& path, WarningSink warnings);

// Rec. 709 luminance of a gamma-encoded sample triple, 0 to 255.
inline uint8_t luminance(uint32_t red, uint32_t green, uint32_t blue) {
  return static_cast<uint8_t>((2126 * red + 7152 * green + 722 * blue + 5000) / 10000);
}

// A pixel of luminance y and opacity alpha (both 0 to 255) over a white page.
inline uint8_t overWhite(uint32_t y, uint32_t alpha) {
  return static_cast<uint8_t>((y * alpha + 255 * (255 - alpha) + 127) / 255);
}

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_IMAGE_IO_H
