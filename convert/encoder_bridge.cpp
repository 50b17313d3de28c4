#include "convert/encoder_bridge.h"
#include "host/scratch_file.h"

#include <memory>

#include "convert/output_file.h"
#include "host/plugin_host.h"

namespace mirl::tool {

EncodedFile encodePage(ImageFile& image, int index, const BilevelConversion& conversion,
                       const EncodeOptions& options, int fd, const std::string& name,
                       const std::atomic<bool>* cancel) {
  auto rows = std::make_unique<BilevelRows>(image.page(index), conversion);
  EncodedFile out;
  out.width = static_cast<uint32_t>(rows->width());
  out.height = static_cast<uint32_t>(rows->height());
  out.kind = rows->kind();
  const size_t rowBytes = (out.width + 7) / 8;
  const uint8_t flip = options.zeroIsWhite ? 0x00 : 0xFF;
  uint32_t nextRow = 0;
  std::string readError;
  bool cancelled = false;
  // The encoder asks for the rows in order, and once more from row 0 when it finds it needs
  // the wide tier-3 escapes; the page is then read again from its start, and dithered the
  // same way again.
  auto readRow = [&](uint32_t y, uint8_t* row) {
    if (cancel != nullptr && cancel->load()) {
      cancelled = true;
      return false;
    }
    try {
      if (y != nextRow) {
        if (y != 0) throw HostError(name + ": rows asked for out of order");
        out.sawShades |= rows->sawShades();
        rows.reset();
        rows = std::make_unique<BilevelRows>(image.page(index), conversion);
        nextRow = 0;
      }
      rows->next(row);
      ++nextRow;
      for (size_t i = 0; i < rowBytes; ++i) row[i] ^= flip;
      return true;
    } catch (const std::exception& e) {
      readError = e.what();
      return false;
    }
  };
  EncodeResult result = encodeRows(out.width, out.height, readRow, options);
  if (cancelled) throw EncodeCancelled{};
  if (!readError.empty()) throw HostError(readError);
  if (!result.ok) throw HostError(name + ": cannot encode: " + result.error);
  out.sawShades |= rows->sawShades();
  writeAll(fd, result.file.data(), result.file.size(), name);
  out.statistics = result.statistics;
  return out;
}

}  // namespace mirl::tool
