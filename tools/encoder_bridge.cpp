/*
 * Feeds an image's rows to encodeRows through a callback, then writes the finished file to the
 * caller's descriptor. Nothing is written until encoding has succeeded, so a bad image leaves the
 * descriptor untouched.
 */
#include "tools/encoder_bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "host/plugin_host.h"

namespace mirl::tool {

EncodedFile encodeToFile(const std::string& input, const EncodeOptions& options, int fd,
                         const std::string& name) {
  std::unique_ptr<RowSource> image = openImage(input);
  const auto width = static_cast<uint32_t>(image->width());
  const auto height = static_cast<uint32_t>(image->height());
  // Eight pixels to a byte, rounded up: a width of 10 takes 2 bytes.
  const size_t rowBytes = (width + 7) / 8;
  // Rows arrive with 1 as black; inverting them makes black 0.
  const uint8_t flip = options.zeroIsWhite ? 0x00 : 0xFF;
  uint32_t nextRow = 0;
  std::string readError;
  // The encoder asks for the rows in order, and once more from row 0 when it finds it needs
  // the wide tier-3 escapes; the input is then opened again.
  auto readRow = [&](uint32_t y, uint8_t* row) {
    try {
      if (y != nextRow) {
        if (y != 0) throw HostError(input + ": rows asked for out of order");
        image = openImage(input);
        nextRow = 0;
      }
      image->next(row);
      ++nextRow;
      for (size_t i = 0; i < rowBytes; ++i) row[i] ^= flip;
      return true;
    } catch (const std::exception& e) {
      // Kept for rethrowing after encodeRows returns, so no exception passes through the encoder.
      readError = e.what();
      return false;
    }
  };
  EncodeResult result = encodeRows(width, height, readRow, options);
  // Comes first because the read error is the cause of the failed result.
  if (!readError.empty()) throw HostError(readError);
  if (!result.ok) throw HostError(name + ": cannot encode: " + result.error);
  const uint8_t* data = result.file.data();
  size_t left = result.file.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw HostError(name + ": write failed: " + std::strerror(errno));
    // write may take only part of the data.
    data += written;
    left -= static_cast<size_t>(written);
  }
  return {width, height, result.statistics};
}

}  // namespace mirl::tool
