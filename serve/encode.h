// A picture as PNG (1-bit for bitonal, 8-bit grey), JPEG (grey, libjpeg-turbo) or TIFF (Group 4
// for bitonal, through the tool's TIFF writer; 8-bit grey with Deflate otherwise), in memory.
#ifndef MIRL_SERVE_ENCODE_H
#define MIRL_SERVE_ENCODE_H

#include <string>

#include "convert/document_info.h"
#include "serve/image_request.h"
#include "serve/render.h"

namespace mirl::serve {

// Throws HostError when a writer fails.
std::string encodePicture(const Picture& picture, Format format, bool bitonal,
                          const tool::DocumentInfo& info);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_ENCODE_H
