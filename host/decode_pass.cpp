/*
 * Runs the module's load with a row callback, checks and cleans each row it hands back, and turns
 * what the watch saw into a PassRecord. runPass sets up a LoadContext on its own stack and passes
 * its address through the request; onRow gets it back and forwards the row by way of takeRow to
 * the observer. Exceptions and cancellation are parked in that context until the module has
 * returned, then thrown. loadRows is a pass whose observer writes straight to a sink, followed by
 * classification and filling.
 */
#include "host/decode_pass.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "host/host_error.h"
#include "host/kernel_services.h"
#include "host/watched_kernel.h"

namespace mirl {
namespace {

struct LoadContext {
  RowObserver* observer = nullptr;
  LoadWatch* watch = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  RowFormat format;
  int32_t moduleBytesPerLine = 0;  // handed to the module
  std::vector<uint8_t> scratch;    // one row: the delivered row with its padding cleared
  uint8_t lastByteMask = 0xFF;     // the bits of the last pixel byte that lie inside the width
  int32_t pixelBytes = 0;          // bytes that hold pixels: ceil(width / 8)
  int32_t nextRow = 0;
  // Handed to the module only in a counted load, so consumedBits stays 0 in any other pass.
  LoadProgress progress{MIRL_PROGRESS_TAG, MIRL_EXTENSION_VERSION, 0};
  bool begun = false;
  bool cancelled = false;
  std::exception_ptr failure;
};

// The palette is read here because runPass leaves its entries zero: they have to come from the
// module, during the load.
void beginIfNeeded(LoadContext& ctx, const ImageDescription& image) {
  if (ctx.begun) return;
  ctx.format.palette[0] = hkPaletteEntry(image.palette, 0);
  ctx.format.palette[1] = hkPaletteEntry(image.palette, 1);
  ctx.begun = true;
  ctx.observer->begin(ctx.format);
}

void takeRow(LoadContext& ctx, const ImageDescription& image, const uint8_t* row, int32_t index) {
  // The callback returns nothing, so raising cancel does not stop the module; it runs on while
  // onRow drops its remaining rows.
  if (ctx.cancel != nullptr && ctx.cancel->load(std::memory_order_relaxed)) {
    ctx.cancelled = true;
    return;
  }
  // Rows must come in order without gaps or repeats: after rows 0 and 1 only index 2 is accepted,
  // and none at or past the height.
  if (index != ctx.nextRow || index >= ctx.format.height || row == nullptr) {
    throw HostError("the module delivered row " + std::to_string(index) + " where row " +
                    std::to_string(ctx.nextRow) + " of " + std::to_string(ctx.format.height) +
                    " was due");
  }
  beginIfNeeded(ctx, image);
  // Only the pixel bytes are copied, since the module's lines may be shorter than the padded lines
  // observers get. The padding in scratch keeps the zeros it was assigned.
  std::memcpy(ctx.scratch.data(), row, static_cast<size_t>(ctx.pixelBytes));
  if (ctx.pixelBytes > 0) ctx.scratch[ctx.pixelBytes - 1] &= ctx.lastByteMask;
  ctx.observer->row(ctx.scratch.data(), index, ctx.watch->shortRead, ctx.watch->readPastEnd,
                    ctx.progress.consumedBits);
  ++ctx.nextRow;
}

void onRow(TargetBitmap* /*target*/, ImageDescription* image, const uint8_t* row,
           int32_t /*rowFlags*/, int32_t rowIndex, int32_t /*rowCount*/, uintptr_t userData) {
  // The user data is the pointer-wide integer the host passed in the LoadRequest.
  auto& ctx = *reinterpret_cast<LoadContext*>(userData);  // NOLINT(performance-no-int-to-ptr)
  if (ctx.failure || ctx.cancelled) return;
  try {
    takeRow(ctx, *image, row, rowIndex);
  } catch (...) {
    // Nothing may unwind through the module's frames.
    ctx.failure = std::current_exception();
  }
  // Keeps the watch's row count current, so a later short or empty read can be placed between
  // rows.
  ctx.watch->rowsDelivered = ctx.nextRow;
}

// Streams the rows of a trusting load to the sink: rows decoded after the module read a whole
// block past the end of the file are given as rows of pixel value 1.
class TrustingStream : public RowObserver {
 public:
  explicit TrustingStream(RowSink& sink) : sink_(sink) {}
  void begin(const RowFormat& format) override {
    format_ = format;
    sink_.begin(format);
  }
  void row(const uint8_t* pixels, int32_t index, bool /*afterShortRead*/, bool afterEmptyRead,
           uint64_t /*consumedBits*/) override {
    sink_.row(afterEmptyRead ? blankRow() : pixels, index);
  }
  const RowFormat& format() const { return format_; }
  // A row of pixel value 1, the padding past the width cleared.
  const uint8_t* blankRow() {
    if (blank_.empty()) blank_ = blankRowOf(format_);
    return blank_.data();
  }

 private:
  RowSink& sink_;
  RowFormat format_;
  std::vector<uint8_t> blank_;
};

}  // namespace

PassRecord runPass(const FilterModule& module, const std::string& path, const FileSummary& summary,
                   const PassSettings& settings, RowObserver& observer,
                   const std::atomic<bool>* cancel) {
  LoadWatch watch;
  watch.continuePastEnd = settings.continuePastEnd;
  watch.continuation = settings.continuation;
  LoadContext ctx;
  ctx.observer = &observer;
  ctx.watch = &watch;
  ctx.cancel = cancel;
  const int32_t width = summary.info.width;
  const int32_t height = summary.info.height;
  ctx.format.width = width;
  ctx.format.height = height;
  ctx.format.bytesPerLine = paddedBytesPerLine(width);
  ctx.moduleBytesPerLine =
      settings.moduleBytesPerLine > 0 ? settings.moduleBytesPerLine : ctx.format.bytesPerLine;
  ctx.pixelBytes = (width + 7) / 8;
  // For width 13, pixelBytes is 2 and the mask is 0xFF << 3 cut to a byte, 0xF8: the top five bits
  // of the second byte are pixels.
  ctx.lastByteMask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  ctx.scratch.assign(static_cast<size_t>(ctx.format.bytesPerLine), 0);

  ImageDescription image{};
  image.width = width;
  image.height = height;
  image.bytesPerLine = ctx.moduleBytesPerLine;
  image.paletteSize = 2;
  TargetBitmap target{height};
  LoadRequest request{};
  request.fileName = path.c_str();
  request.image = &image;
  request.rowCallback = &onRow;
  request.userData = reinterpret_cast<uintptr_t>(&ctx);
  request.target = &target;

  // Checked before the load, because the pointer is called below without another test.
  if (settings.countBits && module.loadCounted() == nullptr) {
    throw HostError("the filter module " + module.path() + " does not count the bits it reads");
  }
  PassRecord record;
  {
    WatchScope scope(watch);
    record.result = settings.countBits ? module.loadCounted()(&request, &ctx.progress)
                                       : module.load()(&request);
  }
  record.consumedBits = ctx.progress.consumedBits;
  // Both throws come before beginIfNeeded, so an observer that failed or was cancelled is not
  // begun afterwards.
  if (ctx.failure) std::rethrow_exception(ctx.failure);
  if (ctx.cancelled) throw LoadCancelled();
  // Covers a successful load without rows: loadRows still needs the sink begun and the format set
  // before it fills the image.
  if (record.result >= 0) beginIfNeeded(ctx, image);
  record.delivered = ctx.nextRow;
  // Copied only when such a read happened, since 0 is a real count (a short read before the first
  // row) and -1 means none.
  if (watch.shortRead) {
    record.rowsBeforeShortRead = watch.rowsBeforeShort;
    record.bytesBeforeShortRead = watch.bytesBeforeShort;
    record.shortReadGot = watch.shortGot;
  }
  if (watch.readPastEnd) record.rowsBeforeEmptyRead = watch.rowsBeforeEnd;
  record.bytesRead = watch.bytesRead;
  if (watch.ioErrno != 0) {
    record.ioFailure = std::string(watch.ioWhat) + " failed: " + std::strerror(watch.ioErrno);
  }
  return record;
}

LoadReport loadRows(const FilterModule& module, const std::string& path, const FileSummary& summary,
                    RowSink& sink, const std::atomic<bool>* cancel) {
  const int32_t height = summary.info.height;
  TrustingStream stream(sink);
  const PassRecord pass = runPass(module, path, summary, PassSettings{}, stream, cancel);
  // A failed read or seek fails the load even when the module reports success, and its message
  // takes precedence.
  if (!pass.ioFailure.empty() || pass.result < 0) {
    LoadReport report =
        failedLoad(height, pass.result,
                   pass.ioFailure.empty() ? loadResultMessage(pass.result) : pass.ioFailure);
    report.rowsDecoded = pass.delivered;
    return report;
  }
  const bool readPastEnd = pass.rowsBeforeEmptyRead >= 0;
  // If the empty read came after 90 of 100 delivered rows, 90 are kept. Rows 90 to 99 already
  // reached the sink as blank rows, so the filling below starts at 100.
  const int32_t kept =
      readPastEnd ? std::min(pass.rowsBeforeEmptyRead, pass.delivered) : pass.delivered;
  const LoadReport report = classifyLoad(pass.result, height, pass.delivered, kept, readPastEnd);
  // Rows the module did not deliver are rows of pixel value 1.
  fillUndetermined(sink, stream.format(), pass.delivered, cancel);
  return report;
}

}  // namespace mirl
