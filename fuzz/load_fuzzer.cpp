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
// Reads past the end of the file that leave the module its buffer to decode again; later ones
// give it pseudo-random bytes, which soon end the stream.
constexpr int kEmptyReadsReplayed = 2;
// Decoding steps per input, so that an input runs in milliseconds. A row is counted as 4W + 16
// steps (a line takes about two steps per pixel, and as many steps that read bits without
// moving a0 as its bits give: the input's own and the fuzz kernel's past its end), and one
// more per 8 bytes per line for clearing, delivering and checking it. A tall description is
// cut to the budget's rows, keeping the parity of its height, but to no fewer than
// kFewestRows (paths that need a few rows of wide lines would be lost). A wider description
// is narrowed to the width whose two lines fit (bytes per line stay, so a row carries
// padding; a line of the full width decodes nothing a narrower one does not, only takes
// longer).
constexpr int64_t kStepBudget = int64_t{1} << 18;
constexpr int32_t kWidestDecoded = static_cast<int32_t>(kStepBudget / 8);
constexpr int64_t kFewestRows = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirl::fuzz;
  static FuzzKernel kernel;
  kernel.setAllocationCap(kAllocationCap);
  kernel.replayPastEnd(kEmptyReadsReplayed);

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
    setup.image.width = std::min(setup.image.width, kWidestDecoded);
    const int64_t rowSteps = int64_t{4} * setup.image.width + 16 + setup.image.bytesPerLine / 8;
    const int64_t maxRows = std::max(kFewestRows, kStepBudget / rowSteps);
    if (setup.image.height > maxRows) {
      setup.image.height = static_cast<int32_t>(maxRows - ((maxRows ^ setup.image.height) & 1));
    }
  }
  checkedLoad(kernel, fileSize > 0 ? data : nullptr, fileSize, setup);
  return 0;
}
