// Cuts and scales the region of a decoded page that an image request asks for, into one byte
// a pixel (0 black, 255 white; bitonal pixels are 0 or 255), then mirrors and turns it.
#ifndef MIRL_SERVE_RENDER_H
#define MIRL_SERVE_RENDER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "serve/image_request.h"
#include "serve/page_cache.h"

namespace mirl::serve {

struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows of width bytes
};

// Where a page's pixels come from when it is not kept whole: the file, decoded again.
struct PageSource {
  const FilterModule* module = nullptr;
  DecodeSlots* slots = nullptr;
  std::string path;
  FileSummary summary;
};

// The region scaled to the plan's size (before mirroring and turning). A page kept whole is
// read from its bits; a page kept as levels from the coarsest level whose pixels are no larger
// than the output's, or, for sizes finer than its finest level, from a decode of the file that
// keeps only the rows of the region.
Picture renderRegion(const DecodedPage& page, const ImagePlan& plan, const PageSource& source);

// Mirroring (left to right), then turning clockwise.
Picture orient(Picture picture, bool mirror, int rotation);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_RENDER_H
