// The Python binding: the host library's identification, loading and damage checks, the
// encoder, and the tool's conversion of one file, for the `mirl` package. The pure-Python
// parts of the package (mirl/__init__.py) build the public functions and exceptions on these.
//
// Every call that decodes, encodes or converts gives up the GIL for as long as it works, so
// Python threads decode in parallel; the numpy arrays it fills or reads are allocated or
// checked before, with the GIL held.
//
// File names cross as the bytes the system knows them by: the package hands them over as
// os.fsencode gives them (pybind11 takes bytes for a std::string), and every name or message
// that comes back is decoded as os.fsdecode decodes, so a name that is not UTF-8 comes back
// to Python as the same str (its stray bytes as surrogates) and reaches the system unchanged.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "convert/batch.h"
#include "convert/bilevel_conversion.h"
#include "convert/image_io.h"
#include "convert/info_fields.h"
#include "convert/output_file.h"
#include "convert/output_formats.h"
#include "convert/progress_bar.h"
#include "convert/resolution.h"
#include "convert/scaling.h"
#include "convert/writer_support.h"
#include "encoder/encoder.h"
#include "format/file_header.h"
#include "host/damage_analysis.h"
#include "host/input_source.h"
#include "host/plugin_host.h"
#include "host/scratch_file.h"

namespace py = pybind11;

namespace mirl::python {
namespace {

// ---- Errors --------------------------------------------------------------------------------

// Raised as mirl.NotThisFormat.
class NotThisFormat : public HostError {
 public:
  using HostError::HostError;
};

// Raised as mirl.DamagedFile (a load that gave no rows at all).
class LoadFailed : public HostError {
 public:
  using HostError::HostError;
};

// Raised as ValueError: pixels that are neither 0 nor 1.
class BadPixels : public HostError {
 public:
  using HostError::HostError;
};

// Raised as the OSError subclass its errno selects (FileNotFoundError for ENOENT...).
class OpenFailed : public HostError {
 public:
  OpenFailed(int error, std::string path)
      : HostError(path + ": " + std::strerror(error)), error(error), path(std::move(path)) {}
  int error;
  std::string path;
};

// Bytes from the system (a file name, or a message that holds one) as Python's str of them.
py::str osText(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// ---- The module ----------------------------------------------------------------------------

std::mutex gModuleMutex;
std::unique_ptr<FilterModule> gModule;

// Loaded on first use from the path the package names (empty: the host library's own search).
const FilterModule& module(const std::string& path) {
  std::lock_guard lock(gModuleMutex);
  if (!gModule) gModule = std::make_unique<FilterModule>(FilterModule::locate(path));
  return *gModule;
}

// The file at path, read whole first when it cannot seek (a pipe, a FIFO, /dev/stdin); a file
// that cannot be reached at all is OpenFailed, as identify reports it.
std::unique_ptr<InputSource> openSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OpenFailed(errno, path);
  if (S_ISDIR(st.st_mode)) throw OpenFailed(EISDIR, path);
  return std::make_unique<InputSource>(path);
}

// `name` is the file as messages call it; path is what is read.
FileSummary identifyOrThrow(const FilterModule& m, const std::string& path,
                            const std::string& name) {
  Identification id = identify(m, path);
  switch (id.status) {
    case IdentifyStatus::InFormat:
      return id.summary;
    case IdentifyStatus::NotThisFormat:
      throw NotThisFormat(name + ": " + id.reason);
    case IdentifyStatus::CannotOpen:
      break;
  }
  throw OpenFailed(id.error != 0 ? id.error : EIO, name);
}

std::string statusName(LoadStatus status) {
  switch (status) {
    case LoadStatus::Complete:
      return "complete";
    case LoadStatus::EndedEarly:
      return "ended early";
    case LoadStatus::Truncated:
      return "truncated";
    case LoadStatus::Failed:
      break;
  }
  return "failed";
}

py::dict reportDict(const LoadReport& report) {
  py::dict d;
  d["kind"] = statusName(report.status);
  d["rows"] = report.rowsDecoded;
  d["height"] = report.height;
  d["message"] = osText(report.message);
  return d;
}

py::tuple paletteTuple(const RowFormat& format) {
  auto colour = [](const HostPaletteEntry& e) { return py::make_tuple(e.red, e.green, e.blue); };
  return py::make_tuple(colour(format.palette[0]), colour(format.palette[1]));
}

// ---- info ----------------------------------------------------------------------------------

py::dict info(const std::string& modulePath, const std::string& path) {
  FileSummary summary;
  {
    py::gil_scoped_release release;
    std::unique_ptr<InputSource> source = openSource(path);
    summary = identifyOrThrow(module(modulePath), source->path(), path);
  }
  py::dict d;
  d["file"] = osText(path);
  for (const tool::InfoField& field : tool::infoFields(summary)) {
    std::visit([&](const auto& value) { d[py::str(field.name)] = value; }, field.value);
  }
  return d;
}

// ---- read ----------------------------------------------------------------------------------

// Rows as 1 = black, as displayed: packed eight to a byte, or one byte a pixel.
class BlackRows {
 public:
  void begin(const RowFormat& format) {
    map_ = tool::ColourMap(format, true);
    width_ = format.width;
    palette_ = format;
  }
  const uint8_t* packed(const uint8_t* values) { return map_.map(values); }
  // Eight pixels at a time from a table of each byte's eight 0/1 bytes.
  void unpack(const uint8_t* values, uint8_t* out) {
    static const auto kSpread = [] {
      std::array<std::array<uint8_t, 8>, 256> table{};
      for (int b = 0; b < 256; ++b) {
        for (int i = 0; i < 8; ++i) table[b][i] = static_cast<uint8_t>((b >> (7 - i)) & 1);
      }
      return table;
    }();
    const uint8_t* bits = map_.map(values);
    const int32_t whole = width_ / 8;
    for (int32_t k = 0; k < whole; ++k) std::memcpy(out + 8 * k, kSpread[bits[k]].data(), 8);
    for (int32_t x = whole * 8; x < width_; ++x) out[x] = kSpread[bits[whole]][x - whole * 8];
  }
  const RowFormat& format() const { return palette_; }

 private:
  tool::ColourMap map_;
  int32_t width_ = 0;
  RowFormat palette_;
};

// Fills a (height, width) or packed (height, (width + 7) / 8) array allocated beforehand.
class ArraySink : public RowSink {
 public:
  ArraySink(uint8_t* data, size_t rowBytes, bool packed, const FileSummary& summary)
      : data_(data), rowBytes_(rowBytes), packed_(packed), summary_(summary) {}
  void begin(const RowFormat& format) override {
    if (format.width != summary_.info.width || format.height != summary_.info.height) {
      throw HostError("the load's size differs from the file's");
    }
    rows_.begin(format);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    uint8_t* out = data_ + static_cast<size_t>(index) * rowBytes_;
    if (packed_) {
      std::memcpy(out, rows_.packed(pixels), rowBytes_);
    } else {
      rows_.unpack(pixels, out);
    }
  }
  void end() override {}
  const RowFormat& format() const { return rows_.format(); }

 private:
  uint8_t* data_;
  size_t rowBytes_;
  bool packed_;
  const FileSummary& summary_;
  BlackRows rows_;
};

// Loads with the tool's damage checks: only the rows the file's own bytes determine are kept,
// the rest are rows of pixel value 1.
LoadReport loadChecked(const FilterModule& m, const std::string& path, const FileSummary& summary,
                       RowSink& sink, const std::atomic<bool>* cancel = nullptr) {
  return decodeFile(m, path, summary, sink, DecodeSettings{}, cancel);
}

void throwFailedLoad(const std::string& path, const LoadReport& report) {
  if (report.result == MIRL_LOAD_OUT_OF_MEMORY) throw std::bad_alloc();
  throw LoadFailed(path + ": " + report.message);
}

// A file opened for a whole decode: the module, the input (read whole first when it cannot
// seek) and what the file holds, refused when the image is empty.
struct OpenedPage {
  const FilterModule* m = nullptr;
  std::unique_ptr<InputSource> source;
  FileSummary summary;
};

OpenedPage openPage(const std::string& modulePath, const std::string& path) {
  OpenedPage page;
  {
    py::gil_scoped_release release;
    page.m = &module(modulePath);
    page.source = openSource(path);
    page.summary = identifyOrThrow(*page.m, page.source->path(), path);
  }
  const FileInfo& i = page.summary.info;
  if (i.width <= 0 || i.height <= 0) {
    throw LoadFailed(path + ": the image is empty (" + std::to_string(i.width) + " x " +
                     std::to_string(i.height) + ")");
  }
  return page;
}

py::dict readPage(const std::string& modulePath, const std::string& path, bool packed) {
  OpenedPage page = openPage(modulePath, path);
  const FilterModule* m = page.m;
  const FileSummary& summary = page.summary;
  const std::unique_ptr<InputSource>& source = page.source;
  const FileInfo& i = summary.info;
  const size_t rowBytes = packed ? static_cast<size_t>(i.width + 7) / 8 : size_t(i.width);
  py::array_t<uint8_t> pixels;
  try {
    pixels = py::array_t<uint8_t>({py::ssize_t(i.height), py::ssize_t(rowBytes)});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    throw std::bad_alloc();
  }
  ArraySink sink(pixels.mutable_data(), rowBytes, packed, summary);
  LoadReport report;
  {
    py::gil_scoped_release release;
    report = loadChecked(*m, source->path(), summary, sink);
  }
  if (report.status == LoadStatus::Failed) throwFailedLoad(path, report);
  py::dict d;
  d["pixels"] = pixels;
  d["width"] = i.width;
  d["palette"] = paletteTuple(sink.format());
  d["orientation"] = i.orientation;
  d["variant"] = summary.codingVariant;
  d["report"] = reportDict(report);
  return d;
}

// ---- read, reduced ---------------------------------------------------------------------------

// Rows reduced by `factor` in each direction as they decode, through the conversion library's
// box filter: each output pixel the grey of the factor x factor block it covers (the palette's
// colours mixed in proportion, 0 black to 255 white), so that a thumbnail never needs the page.
class ReducedSink : public RowSink {
 public:
  ReducedSink(uint8_t* data, int32_t width, int32_t height, int32_t factor)
      : data_(data),
        columns_(tool::blockSpans(width, factor)),
        rows_(tool::blockSpans(height, factor)),
        scaler_(columns_, rows_,
                [this](int32_t outRow, const uint64_t* ones) { emit(outRow, ones); }) {}
  void begin(const RowFormat& format) override {
    format_ = format;
    for (int v = 0; v < 2; ++v) level_[v] = tool::isBlack(format.palette[v]) ? 0 : 255;
  }
  void row(const uint8_t* pixels, int32_t index) override { scaler_.addBits(pixels, index); }
  void end() override {}
  const RowFormat& format() const { return format_; }

 private:
  void emit(int32_t outRow, const uint64_t* ones) {
    const tool::Span& r = rows_[static_cast<size_t>(outRow)];
    uint8_t* out = data_ + static_cast<size_t>(outRow) * columns_.size();
    for (size_t c = 0; c < columns_.size(); ++c) {
      const uint64_t area = static_cast<uint64_t>(columns_[c].end - columns_[c].start) *
                            static_cast<uint64_t>(r.end - r.start);
      const uint64_t sum = ones[c] * level_[1] + (area - ones[c]) * level_[0];
      out[c] = static_cast<uint8_t>((sum + area / 2) / area);
    }
  }

  uint8_t* data_;
  std::vector<tool::Span> columns_;
  std::vector<tool::Span> rows_;
  tool::BoxScaler scaler_;
  RowFormat format_;
  uint64_t level_[2] = {0, 255};
};

py::dict readReduced(const std::string& modulePath, const std::string& path, int32_t factor) {
  if (factor < 1) throw py::value_error("the reduction factor is 1 or more");
  OpenedPage page = openPage(modulePath, path);
  const FilterModule* m = page.m;
  const FileSummary& summary = page.summary;
  const std::unique_ptr<InputSource>& source = page.source;
  const FileInfo& i = summary.info;
  const int32_t width = (i.width + factor - 1) / factor;
  const int32_t height = (i.height + factor - 1) / factor;
  py::array_t<uint8_t> pixels({py::ssize_t(height), py::ssize_t(width)});
  ReducedSink sink(pixels.mutable_data(), i.width, i.height, factor);
  LoadReport report;
  {
    py::gil_scoped_release release;
    report = loadChecked(*m, source->path(), summary, sink);
  }
  if (report.status == LoadStatus::Failed) throwFailedLoad(path, report);
  py::dict d;
  d["pixels"] = pixels;
  d["width"] = width;
  d["palette"] = paletteTuple(sink.format());
  d["orientation"] = i.orientation;
  d["variant"] = summary.codingVariant;
  d["report"] = reportDict(report);
  return d;
}

// ---- rows ----------------------------------------------------------------------------------

// Streams the rows of a file to Python one at a time: the load runs on a thread of its own and
// hands rows over in blocks of about a megabyte (at least one row), waiting until the previous
// block has been taken, so memory stays at two blocks whatever the height and a row costs no
// thread switch. Dropping the stream early cancels the load.
class RowStream {
 public:
  RowStream(const std::string& modulePath, const std::string& path, bool packed)
      : path_(path), packed_(packed) {
    {
      py::gil_scoped_release release;
      m_ = &module(modulePath);
      source_ = openSource(path);
      summary_ = identifyOrThrow(*m_, source_->path(), path);
    }
    const FileInfo& i = summary_.info;
    if (i.width <= 0 || i.height <= 0) {
      throw LoadFailed(path + ": the image is empty (" + std::to_string(i.width) + " x " +
                       std::to_string(i.height) + ")");
    }
    rowBytes_ = packed ? static_cast<size_t>(i.width + 7) / 8 : size_t(i.width);
    blockRows_ = std::clamp<size_t>((size_t{1} << 20) / rowBytes_, 1, 256);
    filling_.resize(blockRows_ * rowBytes_);
    taken_.resize(blockRows_ * rowBytes_);
    thread_ = std::thread([this] { produce(); });
  }
  ~RowStream() { stop(); }
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  int32_t width() const { return summary_.info.width; }
  int32_t height() const { return summary_.info.height; }

  py::object next() {
    if (takenNext_ == takenCount_) {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return full_ || finished_; });
      if (full_) {
        std::swap(filling_, taken_);
        takenCount_ = fillingCount_;
        takenNext_ = 0;
        fillingCount_ = 0;
        full_ = false;
        changed_.notify_all();
      }
    }
    if (takenNext_ < takenCount_) {
      py::array_t<uint8_t> out{py::ssize_t(rowBytes_)};
      std::memcpy(out.mutable_data(), taken_.data() + takenNext_ * rowBytes_, rowBytes_);
      ++takenNext_;
      return out;
    }
    if (failure_) {
      std::exception_ptr failure = failure_;
      failure_ = nullptr;
      std::rethrow_exception(failure);
    }
    if (report_.status == LoadStatus::Failed) throwFailedLoad(path_, report_);
    throw py::stop_iteration();
  }

  // The load's report once the last row is taken, else None.
  py::object report() const {
    std::lock_guard lock(mutex_);
    if (!reportReady_) return py::none();
    return reportDict(report_);
  }
  py::object palette() const {
    std::lock_guard lock(mutex_);
    if (!begun_) return py::none();
    return paletteTuple(rows_.format());
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      cancel_.store(true);
      changed_.notify_all();
    }
    py::gil_scoped_release release;
    thread_.join();
  }

 private:
  class Handover : public RowSink {
   public:
    explicit Handover(RowStream& s) : s_(s) {}
    void begin(const RowFormat& format) override {
      std::lock_guard lock(s_.mutex_);
      s_.rows_.begin(format);
      s_.begun_ = true;
    }
    // The block being filled belongs to the load until it is marked full.
    void row(const uint8_t* pixels, int32_t /*index*/) override {
      uint8_t* out = s_.filling_.data() + s_.fillingCount_ * s_.rowBytes_;
      if (s_.packed_) {
        std::memcpy(out, s_.rows_.packed(pixels), s_.rowBytes_);
      } else {
        s_.rows_.unpack(pixels, out);
      }
      if (++s_.fillingCount_ == s_.blockRows_) s_.handOver();
    }
    void end() override {
      if (s_.fillingCount_ > 0) s_.handOver();
    }

   private:
    RowStream& s_;
  };

  void handOver() {
    std::unique_lock lock(mutex_);
    full_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !full_ || cancel_.load(); });
    if (cancel_.load()) throw LoadCancelled();
  }

  // One decode through the host's check of the file's end, which hands over only the rows the
  // file's own bytes determine (those decoded near the end once they are settled), then rows of
  // pixel value 1; the report is known after the last row.
  void produce() {
    LoadReport report;
    std::exception_ptr failure;
    try {
      Handover sink(*this);
      report = loadChecked(*m_, source_->path(), summary_, sink, &cancel_);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    report_ = report;
    reportReady_ = !failure && report.status != LoadStatus::Failed;
    failure_ = failure;
    finished_ = true;
    changed_.notify_all();
  }

  std::string path_;
  std::unique_ptr<InputSource> source_;  // what the loads read
  bool packed_;
  const FilterModule* m_ = nullptr;
  FileSummary summary_;
  size_t rowBytes_ = 0;
  size_t blockRows_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> filling_;  // the load's, until full_
  size_t fillingCount_ = 0;
  bool full_ = false;
  std::vector<uint8_t> taken_;  // the consumer's
  size_t takenCount_ = 0;
  size_t takenNext_ = 0;
  bool finished_ = false;
  bool reportReady_ = false;
  bool begun_ = false;
  BlackRows rows_;
  LoadReport report_;
  std::exception_ptr failure_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

// ---- write ---------------------------------------------------------------------------------

struct WriteOptions {
  int variant = 1;
  int polarity = 0;
  int lossy = -1;
  int tier3 = 0;  // 0 automatic, 3 or 6 bits
};

EncodeOptions encodeOptions(const WriteOptions& w) {
  EncodeOptions options;
  options.zeroIsWhite = w.polarity != 0;
  options.codingVariant = static_cast<uint16_t>(w.variant);
  if (w.lossy >= 0) options.maxSkippedRowErrors = static_cast<uint32_t>(w.lossy);
  options.tier3 = w.tier3 == 3   ? Tier3Width::Narrow
                  : w.tier3 == 6 ? Tier3Width::Wide
                                 : Tier3Width::Automatic;
  return options;
}

// Encodes a C-contiguous (height, width) array of 0 and 1, 1 = black.
EncodeResult encodeArray(const py::array_t<uint8_t>& pixels, const WriteOptions& w,
                         const std::string& name) {
  if (pixels.ndim() != 2) throw std::invalid_argument("pixels must be a 2-D array");
  const auto height = static_cast<uint32_t>(pixels.shape(0));
  const auto width = static_cast<uint32_t>(pixels.shape(1));
  EncodeOptions options = encodeOptions(w);
  const uint8_t* data = pixels.data();
  // Pixel value 1 is white unless the polarity stores black as 1.
  const uint8_t blackValue = options.zeroIsWhite ? 1 : 0;
  std::string badPixel;
  auto readRow = [&](uint32_t y, uint8_t* row) {
    const uint8_t* in = data + static_cast<size_t>(y) * width;
    std::memset(row, 0, (width + 7) / 8);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t black = in[x];
      if (black > 1) {
        badPixel = name + ": pixel (row " + std::to_string(y) + ", column " + std::to_string(x) +
                   ") is " + std::to_string(black) + "; pixels are 0 (white) or 1 (black)";
        return false;
      }
      if ((black ^ blackValue ^ 1) != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    return true;
  };
  EncodeResult result;
  {
    py::gil_scoped_release release;
    result = encodeRows(width, height, readRow, options);
  }
  if (!badPixel.empty()) throw BadPixels(badPixel);
  if (!result.ok) throw std::invalid_argument(name + ": cannot encode: " + result.error);
  return result;
}

void writeFile(const std::string& path, const py::array_t<uint8_t>& pixels, const WriteOptions& w) {
  EncodeResult result = encodeArray(pixels, w, path);
  py::gil_scoped_release release;
  // As open() does, a missing folder is an error here, not something to create.
  tool::OutputFile output(path, tool::OutputRules{.makeFolder = false});
  writeAll(output.fd(), result.file.data(), result.file.size(), path);
  output.commit();
}

py::bytes encode(const py::array_t<uint8_t>& pixels, const WriteOptions& w) {
  EncodeResult result = encodeArray(pixels, w, "image");
  return py::bytes(reinterpret_cast<const char*>(result.file.data()), result.file.size());
}

// Grey and colour pixels made black and white as `mirl encode` makes them: a (height, width,
// channels) uint8 array of grey, grey and alpha, RGB or RGBA, read as a page of the tool's.
class ArrayPage : public tool::PageReader {
 public:
  ArrayPage(const uint8_t* data, int32_t width, int32_t height, int channels)
      : data_(data), channels_(channels) {
    width_ = width;
    height_ = height;
    kind_ = channels >= 3 ? tool::PixelKind::Colour : tool::PixelKind::Grey;
  }
  void nextLuminance(uint8_t* out) override {
    const uint8_t* p = data_ + row_++ * static_cast<size_t>(width_) * channels_;
    for (int32_t x = 0; x < width_; ++x, p += channels_) {
      switch (channels_) {
        case 1:
          out[x] = p[0];
          break;
        case 2:
          out[x] = tool::overWhite(p[0], p[1]);
          break;
        case 3:
          out[x] = tool::luminance(p[0], p[1], p[2]);
          break;
        default:
          out[x] = tool::overWhite(tool::luminance(p[0], p[1], p[2]), p[3]);
      }
    }
  }

 private:
  const uint8_t* data_;
  int channels_;
  size_t row_ = 0;
};

py::bytes encodeShades(const py::array_t<uint8_t>& pixels, const WriteOptions& w,
                       int thresholdPercent, bool dither) {
  if (pixels.ndim() != 3 || pixels.shape(2) < 1 || pixels.shape(2) > 4) {
    throw std::invalid_argument("shades must be a (height, width, 1 to 4) array");
  }
  const auto height = static_cast<uint32_t>(pixels.shape(0));
  const auto width = static_cast<uint32_t>(pixels.shape(1));
  const int channels = static_cast<int>(pixels.shape(2));
  EncodeOptions options = encodeOptions(w);
  tool::BilevelConversion conversion;
  conversion.method =
      dither ? tool::BilevelConversion::Method::Dither : tool::BilevelConversion::Method::Threshold;
  conversion.thresholdPercent = thresholdPercent;
  const uint8_t* data = pixels.data();
  auto open = [&] {
    return std::make_unique<tool::BilevelRows>(
        std::make_unique<ArrayPage>(data, width, height, channels), conversion);
  };
  std::unique_ptr<tool::BilevelRows> rows = open();
  uint32_t nextRow = 0;
  const size_t rowBytes = (width + 7) / 8;
  const uint8_t flip = options.zeroIsWhite ? 0x00 : 0xFF;
  // Rows are asked for in order, and once more from row 0 when the wide tier-3 escapes turn
  // out to be needed; the conversion then starts over (dithering carries state down the page).
  auto readRow = [&](uint32_t y, uint8_t* row) {
    if (y != nextRow) {
      if (y != 0) return false;
      rows = open();
      nextRow = 0;
    }
    rows->next(row);
    ++nextRow;
    for (size_t i = 0; i < rowBytes; ++i) row[i] ^= flip;
    return true;
  };
  EncodeResult result;
  {
    py::gil_scoped_release release;
    result = encodeRows(width, height, readRow, options);
  }
  if (!result.ok) throw std::invalid_argument("image: cannot encode: " + result.error);
  return py::bytes(reinterpret_cast<const char*>(result.file.data()), result.file.size());
}

// ---- convert -------------------------------------------------------------------------------

// One file converted as `mirl convert SRC -o DST` does it: a temporary file beside the
// destination, renamed into place when complete.
py::dict convert(const std::string& modulePath, const std::string& input, const std::string& output,
                 const std::string& format, bool strict, const std::string& dpi) {
  const tool::OutputFormat* f = tool::outputFormatByName(format);
  if (f == nullptr) throw std::invalid_argument("no output format called " + format);
  const std::optional<tool::Resolution> resolution =
      dpi.empty() ? tool::Resolution{} : tool::parseResolution(dpi);
  if (!resolution) throw std::invalid_argument("not a resolution (X or XxY dots per inch): " + dpi);
  tool::JobResult result;
  {
    py::gil_scoped_release release;
    tool::ConvertJob job{{input, {}, {}}, output, f, *resolution};
    tool::BatchOptions options;
    options.strict = strict;
    result = tool::convertOne(module(modulePath), job, options, nullptr);
  }
  py::dict d;
  switch (result.outcome) {
    case tool::Outcome::Converted:
      d["status"] = "converted";
      break;
    case tool::Outcome::Damaged:
      d["status"] = "damaged";
      break;
    case tool::Outcome::Skipped:
      d["status"] = "skipped";
      break;
    case tool::Outcome::Failed:
    case tool::Outcome::Interrupted:
      d["status"] = result.notThisFormat ? "not this format" : "failed";
      break;
  }
  d["rows"] = result.rowsDecoded;
  d["message"] = osText(result.message);
  return d;
}

}  // namespace
}  // namespace mirl::python

PYBIND11_MODULE(_mirl, m) {
  using namespace mirl::python;
  m.doc() = "The host library, the encoder and the tool's conversion, for the mirl package";

  static py::exception<NotThisFormat> notThisFormat(m, "NotThisFormat", PyExc_ValueError);
  static py::exception<LoadFailed> loadFailed(m, "LoadFailed", PyExc_ValueError);
  // Messages hold file names: decoded as names are (osText), not as UTF-8.
  py::register_exception_translator([](std::exception_ptr p) {
    auto raise = [](PyObject* type, const char* what) {
      PyErr_SetObject(type, osText(what).ptr());
    };
    try {
      if (p) std::rethrow_exception(p);
    } catch (const OpenFailed& e) {
      py::object error = py::reinterpret_borrow<py::object>(PyExc_OSError)(
          e.error, std::strerror(e.error), osText(e.path));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } catch (const NotThisFormat& e) {
      raise(notThisFormat.ptr(), e.what());
    } catch (const LoadFailed& e) {
      raise(loadFailed.ptr(), e.what());
    } catch (const BadPixels& e) {
      raise(PyExc_ValueError, e.what());
    } catch (const mirl::HostError& e) {
      raise(PyExc_OSError, e.what());
    } catch (const std::invalid_argument& e) {
      raise(PyExc_ValueError, e.what());
    }
  });

  m.attr("MAGIC") = py::bytes(mirl::kMagic, sizeof mirl::kMagic);
  m.attr("FORMAT_NAME") = mirl::kFormatName;
  m.attr("VERSION") = MIRL_VERSION;

  m.def("info", &info, py::arg("module"), py::arg("path"));
  m.def("read", &readPage, py::arg("module"), py::arg("path"), py::arg("packed"));
  m.def("read_reduced", &readReduced, py::arg("module"), py::arg("path"), py::arg("factor"));

  py::class_<WriteOptions>(m, "WriteOptions")
      .def(py::init<>())
      .def_readwrite("variant", &WriteOptions::variant)
      .def_readwrite("polarity", &WriteOptions::polarity)
      .def_readwrite("lossy", &WriteOptions::lossy)
      .def_readwrite("tier3", &WriteOptions::tier3);
  // noconvert: the package hands over uint8 arrays it has checked; nothing is cast here.
  m.def("write", &writeFile, py::arg("path"), py::arg("pixels").noconvert(), py::arg("options"));
  m.def("encode", &encode, py::arg("pixels").noconvert(), py::arg("options"));
  m.def("encode_shades", &encodeShades, py::arg("pixels").noconvert(), py::arg("options"),
        py::arg("threshold"), py::arg("dither"));
  m.def("convert", &convert, py::arg("module"), py::arg("input"), py::arg("output"),
        py::arg("format"), py::arg("strict") = false, py::arg("dpi") = "");
  m.def("valid_resolution",
        [](const std::string& text) { return mirl::tool::parseResolution(text).has_value(); });
  m.def("output_formats", [] {
    std::vector<std::string> names;
    for (const auto& f : mirl::tool::outputFormats()) names.emplace_back(f.name);
    return names;
  });
  m.def("output_extension", [](const std::string& format) {
    const mirl::tool::OutputFormat* f = mirl::tool::outputFormatByName(format);
    if (f == nullptr) throw std::invalid_argument("no output format called " + format);
    return std::string(f->extension);
  });

  // The tool's batch pieces: inputs found in folders, the progress bar, the summary and the
  // exit statuses.
  m.def("collect_inputs", [](const std::vector<std::string>& args, bool recursive) {
    py::list out;
    for (const mirl::tool::Input& input : mirl::tool::collectInputs(args, recursive)) {
      if (!input.error.empty()) throw mirl::HostError(input.path + ": " + input.error);
      out.append(py::make_tuple(osText(input.path), osText(input.relative)));
    }
    return out;
  });
  py::class_<mirl::tool::ProgressBar>(m, "ProgressBar")
      .def(py::init<bool, size_t>(), py::arg("enabled"), py::arg("total"))
      .def("draw", &mirl::tool::ProgressBar::draw)
      .def("clear", &mirl::tool::ProgressBar::clear);
  m.def(
      "batch_summary",
      [](size_t converted, const std::vector<std::string>& damaged,
         const std::vector<std::string>& failed, size_t skipped, size_t interrupted) {
        return osText(mirl::tool::batchSummary(converted, damaged, failed, skipped, interrupted));
      },
      py::arg("converted"), py::arg("damaged"), py::arg("failed"), py::arg("skipped"),
      py::arg("interrupted"));
  m.def("batch_exit_status", &mirl::tool::batchExitStatus, py::arg("interrupted"),
        py::arg("failed"), py::arg("damaged"));
  m.attr("EXIT_OK") = int(mirl::tool::kExitOk);
  m.attr("EXIT_FAILED") = int(mirl::tool::kExitFailed);
  m.attr("EXIT_USAGE") = int(mirl::tool::kExitUsage);
  m.attr("EXIT_DAMAGED") = int(mirl::tool::kExitDamaged);
  m.attr("EXIT_INTERRUPTED") = int(mirl::tool::kExitInterrupted);

  py::class_<RowStream>(m, "RowStream")
      .def(py::init<const std::string&, const std::string&, bool>(), py::arg("module"),
           py::arg("path"), py::arg("packed"))
      .def_property_readonly("width", &RowStream::width)
      .def_property_readonly("height", &RowStream::height)
      .def_property_readonly("report", &RowStream::report)
      .def_property_readonly("palette", &RowStream::palette)
      .def("next", &RowStream::next)
      .def("close", &RowStream::stop);
}
