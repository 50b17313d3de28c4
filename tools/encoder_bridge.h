// Where the mirl command meets the encoder library: `mirl encode` hands the input image's rows
// to the encoder as pixel values, with the polarity chosen, and writes the file to an open
// descriptor.
#ifndef MIRL_TOOLS_ENCODER_BRIDGE_H
#define MIRL_TOOLS_ENCODER_BRIDGE_H

#include <string>

#include "encoder/encoder.h"
#include "tools/image_io.h"

namespace mirl::tool {

struct EncodedFile {
  uint32_t width = 0;
  uint32_t height = 0;
  EncodeStatistics statistics;
};

// Encodes the PBM, PNG or TIFF image `input` (1 = black) row by row, holding a few rows and
// the coded output but never the whole image, into a file written to the open descriptor fd,
// which is left open. Throws HostError naming the file and the cause.
EncodedFile encodeToFile(const std::string& input, const EncodeOptions& options, int fd,
                         const std::string& name);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_ENCODER_BRIDGE_H
