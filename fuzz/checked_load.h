// One load under watch, shared by the fuzz targets: the load runs on a file served by the
// fuzz kernel and aborts on any broken invariant, so that logic errors become findings as
// surely as memory errors do.
//
// What is watched: the result is one the load may give for its situation; rows arrive in
// order, each exactly once, with the right flags, from a line buffer of the load, never more
// than the height; every model of the bank stays consistent (but for one model left part
// counted by the refused count that ended a terminated load) and the bit reader stays inside
// its buffer (checked at the first 64 rows, every 64th row after and at the end); nothing is
// allocated once the line buffers exist; and when the load returns no block or file is held.
// A load driven here on a small page (no fault injected) also counts its bits: the count never
// goes down, ends at the reader's, and the middle row's prefix (the first 24 + ceil(p / 8)
// bytes for its count p), loaded by itself, gives the same rows and counts up to that row.
#ifndef MIRL_FUZZ_CHECKED_LOAD_H
#define MIRL_FUZZ_CHECKED_LOAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "abi/mirl_abi.h"
#include "fuzz/fuzz_kernel.h"

namespace mirl::fuzz {

struct LoadSetup {
  ImageDescription image{};  // width, height, bytes per line, palette size
  int32_t targetRows = 0;    // row count of the target bitmap
  int failAllocationAt = 0;  // 0: none
  bool failOpen = false;
  // true: through fltLoad as a host calls it (the models are checked only at the end of
  // the load by their effect); false: the same steps driven here, so that the decoder
  // state can be inspected at every row.
  bool throughEntryPoint = false;
  // Called with every delivered row (bytes per line bytes); may be null.
  void (*onRow)(void* context, int32_t index, const uint8_t* row) = nullptr;
  void* context = nullptr;
};

struct LoadReport {
  int32_t result = 0;
  int32_t rows = 0;
};

// Runs one load of file through kernel and checks it; aborts on any broken invariant.
LoadReport checkedLoad(FuzzKernel& kernel, const uint8_t* file, size_t size,
                       const LoadSetup& setup);

}  // namespace mirl::fuzz

#endif  // MIRL_FUZZ_CHECKED_LOAD_H
