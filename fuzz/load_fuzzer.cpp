// fltLoad on arbitrary bytes. The input is a file followed by a 17-byte description of the
// load, so that one target reaches every size path, the refused ones included:
//   width, height, bytes per line, target row count   int32 little-endian each
//   control byte   bit 0: through fltLoad itself; bit 1: the open fails;
//                  bits 2-6: allocation number that fails (0 none, 1-28 each block)
// An input shorter than 17 bytes is all description (zero-filled), with an empty file.
#include <algorithm>
#include <cstring>

#include "filter/load_driver.h"
#include "fuzz/checked_load.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr size_t kDescriptionBytes = 17;
// A host refuses blocks above this; larger inputs buffers take the out-of-memory path.
constexpr int64_t kAllocationCap = int64_t{1} << 20;
// Pixels decoded per input at most, so that an input runs in milliseconds: a tall
// description is cut to this many rows' worth (keeping the parity of its height), each
// row counted with 256 pixels more for its fixed costs.
constexpr int64_t kPixelBudget = int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirl::fuzz;
  static FuzzKernel kernel;
  kernel.setAllocationCap(kAllocationCap);

  const size_t tailSize = std::min(size, kDescriptionBytes);
  const size_t fileSize = size - tailSize;
  uint8_t tail[kDescriptionBytes] = {};
  if (tailSize > 0) std::memcpy(tail, data + fileSize, tailSize);

  LoadSetup setup;
  setup.image.width = static_cast<int32_t>(le32(tail));
  setup.image.height = static_cast<int32_t>(le32(tail + 4));
  setup.image.bytesPerLine = static_cast<int32_t>(le32(tail + 8));
  setup.image.paletteSize = 2;
  setup.targetRows = static_cast<int32_t>(le32(tail + 12));
  const uint8_t control = tail[16];
  setup.throughEntryPoint = (control & 1) != 0;
  setup.failOpen = (control & 2) != 0;
  setup.failAllocationAt = (control >> 2) & 31;

  if (mirl::descriptionIsDecodable(setup.image)) {
    const int64_t rowPixels = int64_t{8} * setup.image.bytesPerLine + 256;
    const int64_t maxRows = std::max<int64_t>(2, kPixelBudget / rowPixels);
    if (setup.image.height > maxRows) {
      setup.image.height = static_cast<int32_t>(maxRows - ((maxRows ^ setup.image.height) & 1));
    }
  }
  checkedLoad(kernel, fileSize > 0 ? data : nullptr, fileSize, setup);
  return 0;
}
