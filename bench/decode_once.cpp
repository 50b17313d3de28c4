// mirl-decode-once: decodes one page once, through the loaded module's fltLoad or with
// libtiff, for instruction counts under callgrind. The decode itself is the function
// decodePageOnce, so that `--toggle-collect=*decodePageOnce*` counts only it.
//
//   mirl-decode-once ours PAGE.mirl WIDTH HEIGHT
//   mirl-decode-once libtiff PAGE.tif
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "abi/host_kernel.h"
#include "bench/host_bitmap.h"
#include "bench/tiff_strip.h"
#include "tests/support/loaded_module.h"

namespace {

using mirl::bench::copyRow;
using mirl::bench::HostBitmap;

[[gnu::noinline]] int32_t decodePageOnceOurs(FltLoadFunction load, LoadRequest* request) {
  return load(request);
}

[[gnu::noinline]] bool decodePageOnceLibtiff(const char* path, std::vector<uint8_t>& bitmap) {
  return mirl::bench::decodeTiffStrip(path, bitmap);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "ours") == 0) {
    FltLoadFunction load = mirl::test::module().load;
    ImageDescription image{};
    image.width = std::stoi(argv[3]);
    image.height = std::stoi(argv[4]);
    image.bytesPerLine = 4 * ((image.width + 31) / 32);
    image.paletteSize = 2;
    HostBitmap bitmap;
    bitmap.target.rowCount = image.height;
    bitmap.stride = image.bytesPerLine;
    bitmap.pixels.resize(static_cast<size_t>(bitmap.stride) * static_cast<size_t>(image.height));
    LoadRequest request{};
    request.fileName = argv[2];
    request.image = &image;
    request.rowCallback = copyRow;
    request.target = &bitmap.target;
    const int32_t result = decodePageOnceOurs(load, &request);
    std::printf("fltLoad: %d\n", result);
    return result == MIRL_LOAD_COMPLETE ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "libtiff") == 0) {
    std::vector<uint8_t> bitmap;
    const bool ok = decodePageOnceLibtiff(argv[2], bitmap);
    std::printf("libtiff: %s\n", ok ? "decoded" : "failed");
    return ok ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: mirl-decode-once ours PAGE.mirl WIDTH HEIGHT\n"
               "       mirl-decode-once libtiff PAGE.tif\n");
  return 2;
}
