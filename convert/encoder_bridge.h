// Where the mirl command meets the encoder library: `mirl encode` hands a page's rows to the
// encoder as pixel values, with the polarity chosen, and writes the file to an open
// descriptor.
#ifndef MIRL_CONVERT_ENCODER_BRIDGE_H
#define MIRL_CONVERT_ENCODER_BRIDGE_H

#include <atomic>
#include <string>

#include "convert/bilevel_conversion.h"
#include "convert/image_io.h"
#include "encoder/encoder.h"

namespace mirl::tool {

struct EncodedFile {
  uint32_t width = 0;
  uint32_t height = 0;
  EncodeStatistics statistics;
  PixelKind kind = PixelKind::Bilevel;
  bool sawShades = false;  // some pixel was neither black nor white
};

// Thrown by encodePage when `cancel` was raised.
struct EncodeCancelled {};

// Encodes page `index` of `image` (made black and white by `conversion`) row by row, holding
// a few rows and the coded output but never the whole page, into a file written to the open
// descriptor fd, which is left open. Throws HostError naming the file and the cause.
EncodedFile encodePage(ImageFile& image, int index, const BilevelConversion& conversion,
                       const EncodeOptions& options, int fd, const std::string& name,
                       const std::atomic<bool>* cancel = nullptr);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_ENCODER_BRIDGE_H
