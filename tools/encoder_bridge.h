// The one place where the mirl command meets the encoder library: `mirl encode` reads the
// input image, resolves the options and hands everything to encodeToFile. Until the encoder
// library is part of the build, encodeToFile reports that encoding is not available.
#ifndef MIRL_TOOLS_ENCODER_BRIDGE_H
#define MIRL_TOOLS_ENCODER_BRIDGE_H

#include <cstdint>

#include "tools/image_io.h"

namespace mirl::tool {

struct EncodeSettings {
  // Coding variant written to the header: 0 and 1 code every row; 2 and above add one flag
  // bit per row pair, which lossy row skipping needs.
  uint16_t codingVariant = 1;
  // Palette polarity, bits 0-3 of the flags byte: 0 makes pixel value 0 black and 1 white
  // (so white, the colour every line starts with, is value 1); any other value the reverse.
  uint8_t polarity = 0;
  // Largest number of pixels by which a synthesised first row of a pair may differ from the
  // real one for the encoder to leave that row out; negative: never leave a row out.
  int32_t maxSkipDifference = -1;
};

// True when this build can encode.
bool encoderAvailable();

// Encodes every row of `image` (1 = black) into a file written to the open descriptor fd.
// Throws HostError naming the cause.
void encodeToFile(RowSource& image, const EncodeSettings& settings, int fd,
                  const std::string& name);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_ENCODER_BRIDGE_H
