#include "tools/encoder_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/plugin_host.h"

namespace mirl::tool {

BilevelImage readPixelValues(RowSource& image, const EncodeOptions& options) {
  BilevelImage out =
      makeImage(static_cast<uint32_t>(image.width()), static_cast<uint32_t>(image.height()));
  // Black is value 1 exactly when value 0 is white.
  const uint8_t flip = options.zeroIsWhite ? 0x00 : 0xFF;
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* row = &out.pixels[y * out.stride];
    image.next(row);
    for (size_t i = 0; i < out.stride; ++i) row[i] ^= flip;
  }
  return out;
}

EncodeStatistics encodeToFile(RowSource& image, const EncodeOptions& options, int fd,
                              const std::string& name) {
  EncodeResult result = encodeImage(readPixelValues(image, options), options);
  if (!result.ok) throw HostError(name + ": cannot encode: " + result.error);
  const uint8_t* data = result.file.data();
  size_t left = result.file.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw HostError(name + ": write failed: " + std::strerror(errno));
    data += written;
    left -= static_cast<size_t>(written);
  }
  return result.statistics;
}

}  // namespace mirl::tool
