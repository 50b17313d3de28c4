// The work of fltLoad: builds the decoder state, runs decodeImage, releases everything.
#ifndef MIRL_FILTER_LOAD_DRIVER_H
#define MIRL_FILTER_LOAD_DRIVER_H

#include <cstdint>

#include "abi/mirl_abi.h"
#include "filter/decoder_state.h"

namespace mirl {

// fltLoad: 1, 0, -1, -2, -7 or -14 (abi/mirl_abi.h says when each arises). With a usable
// progress record (its tag and a version it knows; otherwise it is not touched), the load of
// the extension that counts the coded bits consumed: the same rows and result, the count
// written into the record before every row and at the end.
int32_t loadImage(LoadRequest* request, LoadProgress* progress = nullptr);

// Whether a progress record is one this module can write: its tag, and a version it knows.
bool progressIsUsable(const LoadProgress* progress);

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
                    DecoderState& s, RowCallback rowCallback, uintptr_t userData,
                    LoadProgress* progress = nullptr);

}  // namespace mirl

#endif  // MIRL_FILTER_LOAD_DRIVER_H
