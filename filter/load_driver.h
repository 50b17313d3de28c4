// The work of fltLoad: builds the decoder state, runs decodeImage, releases everything.
#ifndef MIRL_FILTER_LOAD_DRIVER_H
#define MIRL_FILTER_LOAD_DRIVER_H

#include <cstdint>

#include "abi/mirl_abi.h"
#include "filter/decoder_state.h"

namespace mirl {

// fltLoad: 1, 0, -1, -2, -7 or -14 (abi/mirl_abi.h says when each arises).
int32_t loadImage(LoadRequest* request);

// Checks an ImageDescription before anything is acquired: bytes per line positive and
// enough for the width (which must not be negative), and 5 x bytes per line within int32.
bool descriptionIsDecodable(const ImageDescription& image);

// Allocates the input buffer and the 24 models in their fixed order and initialises them.
// On failure returns false with everything already allocated released.
bool buildDecoderState(DecoderState& s, int32_t bytesPerLine);

// Frees every block the state holds, in allocation order, skipping empty slots.
void releaseDecoderState(DecoderState& s);

// The decoding run of one load.
int32_t decodeImage(const char* fileName, TargetBitmap* target, ImageDescription* image,
                    DecoderState& s, RowCallback rowCallback, uintptr_t userData);

}  // namespace mirl

#endif  // MIRL_FILTER_LOAD_DRIVER_H
