// How a page of grey or colour pixels becomes black and white for the encoder: a luminance
// threshold, or Floyd-Steinberg error diffusion. Bilevel pages pass through as they are.
#ifndef MIRL_CONVERT_BILEVEL_CONVERSION_H
#define MIRL_CONVERT_BILEVEL_CONVERSION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "convert/image_io.h"

namespace mirl::tool {

struct BilevelConversion {
  enum class Method { Threshold, Dither };
  Method method = Method::Threshold;
  // Threshold: a pixel is black when its luminance is below this share of white, in percent
  // (0: nothing is black, 100: everything but white is).
  int thresholdPercent = 50;
};

// Rows of black bits ((width + 7) / 8 bytes, 1 for black, leftmost pixel in the most
// significant bit) made from a page.
class BilevelRows {
 public:
  BilevelRows(std::unique_ptr<PageReader> page, const BilevelConversion& conversion);
  int32_t width() const { return page_->width(); }
  int32_t height() const { return page_->height(); }
  PixelKind kind() const { return page_->kind(); }
  // The next row; throws HostError.
  void next(uint8_t* blackBits);
  // Whether some pixel read so far was neither black nor white, so that the conversion had a
  // choice to make.
  bool sawShades() const { return sawShades_; }

 private:
  void threshold(uint8_t* blackBits);
  void dither(uint8_t* blackBits);

  std::unique_ptr<PageReader> page_;
  BilevelConversion conversion_;
  std::vector<uint8_t> luminance_;
  // Dither: the error carried to this row and the next, in 1/16 of a level, with a pixel of
  // margin either side.
  std::vector<int32_t> error_, nextError_;
  bool sawShades_ = false;
};

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_BILEVEL_CONVERSION_H
