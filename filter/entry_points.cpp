// The module's exported entry points. Everything else in the module is hidden; the load that
// counts the coded bits consumed is reached through DllMain's extension query.
#include <cstring>

#include "abi/host_kernel.h"
#include "abi/mirl_abi.h"
#include "filter/load_driver.h"
#include "format/file_header.h"

namespace {

// Bytes of every row rounded up to whole 32-bit words, times the rows, in unsigned 32-bit
// arithmetic: 4 * floor((width + 31) / 32) * height.
uint32_t imageSize(uint32_t width, uint32_t height) {
  return (((width * 1u + 31u) / 8u) & ~3u) * height;
}

int32_t MIRL_CALL loadCounted(LoadRequest* request, LoadProgress* progress) {
  return mirl::loadImage(request, progress);
}

// Answers a query the host filled as the ABI header says; anything else is left as it is.
void answerQuery(ExtensionQuery* query) {
  if (query == nullptr || query->tag != MIRL_QUERY_TAG || query->size < sizeof(ExtensionQuery) ||
      query->version < MIRL_EXTENSION_VERSION) {
    return;
  }
  query->loadCounted = loadCounted;
  query->answer = MIRL_EXTENSION_VERSION;
}

}  // namespace

extern "C" {

MIRL_EXPORT int32_t MIRL_CALL fltInfo(InfoRequest* request) {
  if (request == nullptr) return MIRL_INFO_NOT_THIS_FORMAT;
  uint8_t bytes[mirl::kHeaderSize];
  hkSeek(request->file, 0, HK_SEEK_SET);
  if (hkRead(request->file, bytes, mirl::kHeaderSize) != mirl::kHeaderSize) {
    return MIRL_INFO_NOT_THIS_FORMAT;
  }
  const mirl::FileHeader header = mirl::parseHeader(bytes);
  if (!mirl::headerInFormat(header)) return MIRL_INFO_NOT_THIS_FORMAT;
  FileInfo* info = request->fileInfo;
  if (info == nullptr) return MIRL_INFO_NOT_THIS_FORMAT;
  const uint32_t width = header.width;
  const uint32_t height = header.height;
  info->formatId = mirl::kFormatId;
  info->width = static_cast<int32_t>(width);
  info->height = static_cast<int32_t>(height);
  info->bitsPerPixel = 1;
  info->imageSize = static_cast<int32_t>(imageSize(width, height));
  info->orientation = mirl::orientationFromFlags(header.flags);
  info->reserved = 0;
  std::memcpy(info->formatName, mirl::kFormatName, sizeof mirl::kFormatName);
  info->pageCount = 1;
  return MIRL_INFO_THIS_FORMAT;
}

MIRL_EXPORT int32_t MIRL_CALL fltLoad(LoadRequest* request) {
  return mirl::loadImage(request);
}

MIRL_EXPORT int32_t MIRL_CALL DllMain(void* /*instance*/, uint32_t reason, void* reserved) {
  if (reason == MIRL_QUERY_REASON) answerQuery(static_cast<ExtensionQuery*>(reserved));
  return 1;
}

}  // extern "C"
