// fltInfo on arbitrary bytes: the file is recognised exactly when it has 24 bytes, the
// magic and version 1; then every field is what the header says, and otherwise the file
// information is left as it was. fltInfo acquires nothing and leaves the file open.
#include <cstring>

#include "abi/mirl_abi.h"
#include "format/file_header.h"
#include "fuzz/fuzz_kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirl;
  using namespace mirl::fuzz;
  static FuzzKernel kernel;
  kernel.reset(data, size);

  const HostFile file = hkOpen("fuzz.mirl", HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  FileInfo info;
  std::memset(&info, 0x3C, sizeof info);
  FileInfo before = info;
  InfoRequest request{file, &info};
  const int32_t result = fltInfo(&request);

  const bool recognised = size >= static_cast<size_t>(kHeaderSize) &&
                          std::memcmp(data, kMagic, sizeof kMagic) == 0 &&
                          data[kVersionOffset] == kVersion;
  check(result == (recognised ? MIRL_INFO_THIS_FORMAT : MIRL_INFO_NOT_THIS_FORMAT),
        "fltInfo recognised the wrong files");
  check(kernel.counts().allocations == 0 && kernel.counts().closes == 0,
        "fltInfo allocated or closed");
  if (!recognised) {
    check(std::memcmp(&info, &before, sizeof info) == 0, "a refused file changed FileInfo");
  } else {
    const uint32_t width = readLe16(data + kWidthOffset);
    const uint32_t height = readLe16(data + kHeightOffset);
    check(info.formatId == kFormatId && info.bitsPerPixel == 1 && info.pageCount == 1 &&
              info.reserved == 0,
          "fixed FileInfo fields wrong");
    check(info.width == static_cast<int32_t>(width) && info.height == static_cast<int32_t>(height),
          "size not the header's");
    const uint32_t rowBytes = 4 * ((width + 31) / 32);
    check(static_cast<uint32_t>(info.imageSize) == rowBytes * height, "image size wrong");
    const int o = (data[kFlagsOffset] >> 4) & 3;
    check(info.orientation == (o <= 1 ? 2 : 0), "orientation wrong");
    check(std::strcmp(info.formatName, kFormatName) == 0, "format name wrong");
  }
  hkClose(file);
  return 0;
}
