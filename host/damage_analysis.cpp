#include "host/damage_analysis.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "format/file_header.h"

namespace mirl {
namespace {

// The continuations fed to the module past the end of the file: the streaming decode gets
// zero bytes, the others pseudo-random bytes. Sampling them proves nothing by itself, and past
// the end of a page's data most continuations decode into the same rows: under a blank line
// every vertical and pass mode ends the line at once, and a V0 repeat of count 0, which a few
// bits past the end often decode into, repeats the last line to the bottom of the page (on
// cuts of the sample, up to 39 of 40 continuations do that). So they only settle a file's end,
// which no row is kept past otherwise, and there are many of them: one in 64 still tells such
// a cut from a whole file. A whole file whose coded data is a multiple of five bytes long (as
// the encoder once padded them) needs none of them.
constexpr uint64_t kContinuations = 64;

// Threads the other decodes of one file run on, at most.
constexpr unsigned kWorkers = 4;

// Rows decoded from the block that holds the file's end are held in memory up to this many
// bytes; rows kept beyond them are decoded once more.
constexpr size_t kHeldBytes = size_t{32} << 20;

uint64_t rowHash(const uint8_t* row, int32_t bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(row), static_cast<size_t>(bytes)));
}

// The decode that streams: rows before the short read go to the sink as they come, the later
// ones are hashed and, up to kHeldBytes, held.
class StreamingPass : public RowObserver {
 public:
  explicit StreamingPass(RowSink& sink) : sink_(sink) {}
  void begin(const RowFormat& format) override {
    format_ = format;
    rowBytes_ = static_cast<size_t>(format.bytesPerLine);
    maxHeld_ = std::max<size_t>(1, kHeldBytes / std::max<size_t>(rowBytes_, 1));
    sink_.begin(format);
  }
  void row(const uint8_t* pixels, int32_t index, bool afterShortRead, bool /*afterEmptyRead*/,
           uint64_t /*consumedBits*/) override {
    if (!afterShortRead) {
      sink_.row(pixels, index);
      return;
    }
    hashes.push_back(rowHash(pixels, format_.bytesPerLine));
    if (heldRows < maxHeld_) {
      held.insert(held.end(), pixels, pixels + rowBytes_);
      ++heldRows;
    }
  }
  const uint8_t* heldRow(size_t i) const { return held.data() + i * rowBytes_; }

  std::vector<uint64_t> hashes;  // of the rows delivered after the short read, in order
  std::vector<uint8_t> held;
  size_t heldRows = 0;

 private:
  RowSink& sink_;
  RowFormat format_;
  size_t rowBytes_ = 0;
  size_t maxHeld_ = 0;
};

// A decode under another continuation: whether the rows from firstRow on come out as in the
// streaming decode.
class ComparingPass : public RowObserver {
 public:
  ComparingPass(const std::vector<uint64_t>& reference, int32_t firstRow)
      : reference_(reference), firstRow_(firstRow) {}
  void begin(const RowFormat& format) override { bytesPerLine_ = format.bytesPerLine; }
  void row(const uint8_t* pixels, int32_t index, bool /*afterShortRead*/, bool /*afterEmptyRead*/,
           uint64_t /*consumedBits*/) override {
    if (index < firstRow_ || diverged) return;
    const auto i = static_cast<size_t>(index - firstRow_);
    diverged = i >= reference_.size() || rowHash(pixels, bytesPerLine_) != reference_[i];
  }

  bool diverged = false;

 private:
  const std::vector<uint64_t>& reference_;
  int32_t firstRow_;
  int32_t bytesPerLine_ = 0;
};

// Streams the rows from..to-1 of a decode to the sink.
class ResumingPass : public RowObserver {
 public:
  ResumingPass(RowSink& sink, int32_t from, int32_t to) : sink_(sink), from_(from), to_(to) {}
  void begin(const RowFormat& /*format*/) override {}
  void row(const uint8_t* pixels, int32_t index, bool /*afterShortRead*/, bool /*afterEmptyRead*/,
           uint64_t /*consumedBits*/) override {
    if (index >= from_ && index < to_) sink_.row(pixels, index);
  }

 private:
  RowSink& sink_;
  int32_t from_, to_;
};

// Whether a decode read the file as it was measured: every read but the one at its end full,
// and that one where the end was expected.
bool readAsMeasured(const PassRecord& pass, int64_t fileSize, int64_t blockBytes) {
  if (pass.bytesRead > fileSize) return false;
  const int64_t coded = pass.bytesBeforeShortRead - kHeaderSize;
  if (pass.rowsBeforeShortRead < 0) return (pass.bytesRead - kHeaderSize) % blockBytes == 0;
  return coded >= 0 && coded % blockBytes == 0 &&
         pass.bytesBeforeShortRead + pass.shortReadGot == fileSize;
}

constexpr char kChanged[] =
    "the file read differently from one decode to the next (it changed, "
    "or it cannot be read twice)";

// The one decode of a module that counts its bits: rows delivered within the file's coded
// bits go to the sink as they come, later ones as rows of pixel value 1.
class CountedPass : public RowObserver {
 public:
  CountedPass(RowSink& sink, uint64_t codedBits) : sink_(sink), codedBits_(codedBits) {}
  void begin(const RowFormat& format) override {
    format_ = format;
    blank_ = blankRowOf(format);
    sink_.begin(format);
  }
  void row(const uint8_t* pixels, int32_t index, bool /*afterShortRead*/, bool /*afterEmptyRead*/,
           uint64_t consumedBits) override {
    // The counts never go down, so the rows kept are a prefix.
    if (consumedBits <= codedBits_ && kept == index) {
      ++kept;
      sink_.row(pixels, index);
    } else {
      sink_.row(blank_.data(), index);
    }
  }
  const RowFormat& format() const { return format_; }

  int32_t kept = 0;

 private:
  RowSink& sink_;
  uint64_t codedBits_;
  RowFormat format_;
  std::vector<uint8_t> blank_;
};

LoadReport decodeCounted(const FilterModule& module, const std::string& path,
                         const FileSummary& summary, RowSink& sink,
                         const std::atomic<bool>* cancel) {
  const int32_t height = summary.info.height;
  const uint64_t codedBits =
      8 * static_cast<uint64_t>(std::max<int64_t>(0, summary.fileSize - kHeaderSize));
  PassSettings settings;
  settings.countBits = true;
  CountedPass counted(sink, codedBits);
  const PassRecord pass = runPass(module, path, summary, settings, counted, cancel);
  if (!pass.ioFailure.empty()) return failedLoad(height, pass.result, pass.ioFailure);
  if (pass.result < 0) return failedLoad(height, pass.result, loadResultMessage(pass.result));
  // The bytes the decode found must be those measured: no more, and the end, if it was
  // reached, where it was.
  const bool asMeasured = pass.bytesRead <= summary.fileSize &&
                          (pass.rowsBeforeShortRead < 0 ||
                           pass.bytesBeforeShortRead + pass.shortReadGot == summary.fileSize);
  if (!asMeasured) return failedLoad(height, pass.result, kChanged);
  // Whole when the decode ended (its last row, or a terminator) within the file's bytes.
  const bool truncated = pass.consumedBits > codedBits;
  const LoadReport report = classifyLoad(pass.result, height, pass.delivered,
                                         truncated ? counted.kept : pass.delivered, truncated);
  fillUndetermined(sink, counted.format(), pass.delivered, cancel);
  return report;
}

}  // namespace

BlockPlan planBlocks(int32_t width, int64_t codedBytes) {
  const int64_t narrowest = std::max<int64_t>(1, (static_cast<int64_t>(width) + 7) / 8);
  const int64_t widest = INT32_MAX / 5;
  BlockPlan plan;
  plan.bytesPerLine = paddedBytesPerLine(width);
  if (codedBytes <= 0) return plan;
  // Block boundaries fall at multiples of 5 x bytes per line: the nearest one can get to the
  // end is the last multiple of 5; take the smallest divisor of a fifth of it that is wide
  // enough for a row.
  const int64_t fifth = codedBytes / 5;
  int64_t best = 0;
  for (int64_t d = 1; d * d <= fifth; ++d) {
    if (fifth % d != 0) continue;
    for (int64_t candidate : {d, fifth / d}) {
      if (candidate >= narrowest && candidate <= widest && (best == 0 || candidate < best)) {
        best = candidate;
      }
    }
  }
  if (best == 0) {
    // The data is shorter than one block of the narrowest row (or too long for one block):
    // the boundary is the last one the default layout has before the end.
    const int64_t block = 5 * static_cast<int64_t>(plan.bytesPerLine);
    plan.boundary = codedBytes - codedBytes % block;
    return plan;
  }
  plan.bytesPerLine = static_cast<int32_t>(best);
  plan.boundary = 5 * fifth;
  return plan;
}

LoadReport decodeFile(const FilterModule& module, const std::string& path,
                      const FileSummary& summary, RowSink& sink, const DecodeSettings& settings,
                      const std::atomic<bool>* cancel) {
  if (settings.countedBits && module.loadCounted() != nullptr) {
    return decodeCounted(module, path, summary, sink, cancel);
  }
  const int32_t height = summary.info.height;
  const BlockPlan plan = planBlocks(summary.info.width, summary.fileSize - kHeaderSize);
  const int64_t blockBytes = 5 * static_cast<int64_t>(plan.bytesPerLine);
  PassSettings pass;
  pass.moduleBytesPerLine = plan.bytesPerLine;
  pass.continuePastEnd = true;

  StreamingPass streaming(sink);
  const PassRecord first = runPass(module, path, summary, pass, streaming, cancel);
  if (!first.ioFailure.empty()) return failedLoad(height, first.result, first.ioFailure);
  if (first.result < 0) return failedLoad(height, first.result, loadResultMessage(first.result));
  if (!readAsMeasured(first, summary.fileSize, blockBytes)) {
    return failedLoad(height, first.result, kChanged);
  }

  // Rows before the short read are the file's. The rest of the decode, end included, is the
  // file's only when it is settled: no decode ever asks for a byte past the end (a read that
  // returns nothing), and every continuation gives the same rows and end. Half of the other
  // decodes place a block boundary just after the end instead, so that a decode that takes
  // more than the few bytes up to it from past the end is caught by that read.
  const int32_t certain =
      first.rowsBeforeShortRead < 0 ? first.delivered : first.rowsBeforeShortRead;
  const int64_t coded = summary.fileSize - kHeaderSize;
  const BlockPlan after = planBlocks(summary.info.width, coded + 4);
  bool settled = first.rowsBeforeEmptyRead < 0;
  if (first.rowsBeforeShortRead >= 0 && settled) {
    // The other decodes run on a few threads of their own (each load keeps its watch per
    // thread), and no further one starts once one of them has unsettled the end.
    std::atomic<uint64_t> next{1};
    std::atomic<bool> unsettled{false};
    std::mutex failureMutex;
    std::optional<LoadReport> failure;
    std::exception_ptr error;
    auto work = [&] {
      for (uint64_t c = next++; c < kContinuations && !unsettled.load(); c = next++) {
        const bool justAfter = c % 2 == 1 && after.boundary > coded;
        PassSettings other = pass;
        other.continuation = c;
        if (justAfter) other.moduleBytesPerLine = after.bytesPerLine;
        std::optional<LoadReport> failedHere;
        try {
          ComparingPass comparing(streaming.hashes, certain);
          const PassRecord again = runPass(module, path, summary, other, comparing, cancel);
          const bool consistent =
              justAfter ? readAsMeasured(again, summary.fileSize, 5 * int64_t{after.bytesPerLine})
                        : again.rowsBeforeShortRead == certain &&
                              again.bytesBeforeShortRead == first.bytesBeforeShortRead;
          if (!again.ioFailure.empty()) {
            failedHere = failedLoad(height, again.result, again.ioFailure);
          } else if (again.result < 0 || !consistent) {
            failedHere = failedLoad(height, again.result, kChanged);
          } else if (comparing.diverged || again.delivered != first.delivered ||
                     again.result != first.result || again.rowsBeforeEmptyRead >= 0) {
            unsettled = true;
          }
        } catch (...) {
          std::lock_guard lock(failureMutex);
          if (!error) error = std::current_exception();
          unsettled = true;
          return;
        }
        if (failedHere) {
          std::lock_guard lock(failureMutex);
          if (!failure) failure = std::move(failedHere);
          unsettled = true;
          return;
        }
      }
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1U, kWorkers);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    if (failure) return *failure;
    settled = !unsettled.load();
  }

  const LoadReport report = classifyLoad(first.result, height, first.delivered,
                                         settled ? first.delivered : certain, !settled);

  // The rows decoded after the short read that are kept, then rows of pixel value 1.
  const int32_t kept = report.rowsDecoded;
  const auto held = static_cast<int32_t>(streaming.heldRows);
  int32_t y = certain;
  for (; y < kept && y - certain < held; ++y) {
    sink.row(streaming.heldRow(static_cast<size_t>(y - certain)), y);
  }
  if (y < kept) {
    ResumingPass resuming(sink, y, kept);
    const PassRecord again = runPass(module, path, summary, pass, resuming, cancel);
    if (!again.ioFailure.empty()) return failedLoad(height, again.result, again.ioFailure);
    if (again.result != first.result || again.delivered != first.delivered) {
      return failedLoad(height, again.result, kChanged);
    }
    y = kept;
  }
  RowFormat format;
  format.width = summary.info.width;
  format.height = height;
  format.bytesPerLine = paddedBytesPerLine(summary.info.width);
  fillUndetermined(sink, format, y, cancel);
  return report;
}

}  // namespace mirl
