// libtiff's side of the benchmarks: decodes the one strip of a TIFF G4 page into a bitmap, as
// a host that reads such pages would.
#ifndef MIRL_BENCH_TIFF_STRIP_H
#define MIRL_BENCH_TIFF_STRIP_H

#include <tiffio.h>

#include <cstdint>
#include <vector>

namespace mirl::bench {

// The page's rows, 1 for black, each ceil(width / 8) bytes; false when libtiff fails.
inline bool decodeTiffStrip(const char* path, std::vector<uint8_t>& bitmap) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return false;
  const tmsize_t size = TIFFStripSize(tif);
  bitmap.resize(static_cast<size_t>(size));
  const tmsize_t got = TIFFReadEncodedStrip(tif, 0, bitmap.data(), size);
  TIFFClose(tif);
  return got == size;
}

}  // namespace mirl::bench

#endif  // MIRL_BENCH_TIFF_STRIP_H
