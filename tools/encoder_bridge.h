// Where the mirl command meets the encoder library: `mirl encode` reads the input image row
// by row into the encoder's image (pixel values, with the polarity chosen), encodes it and
// writes the file to an open descriptor.
#ifndef MIRL_TOOLS_ENCODER_BRIDGE_H
#define MIRL_TOOLS_ENCODER_BRIDGE_H

#include <string>

#include "encoder/encoder.h"
#include "tools/image_io.h"

namespace mirl::tool {

// Reads every row of `image` (1 = black) and turns it into pixel values: with
// options.zeroIsWhite false, black is value 0 and white value 1; with it true, the reverse.
BilevelImage readPixelValues(RowSource& image, const EncodeOptions& options);

// Encodes every row of `image` into a file written to the open descriptor fd, which is left
// open. Throws HostError naming `name` and the cause.
EncodeStatistics encodeToFile(RowSource& image, const EncodeOptions& options, int fd,
                              const std::string& name);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_ENCODER_BRIDGE_H
