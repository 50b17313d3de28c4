#include "tools/image_io.h"

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace mirl::tool {
namespace {

// ---- Colour mapping ------------------------------------------------------------------------

// Turns rows of pixel values into rows of one chosen colour bit: out = 1 where the pixel's
// palette colour is black (or white, for PNG's greyscale). Per byte:
// (v AND mask of value 1) OR (NOT v AND mask of value 0).
class ColourMap {
 public:
  ColourMap() = default;
  ColourMap(const RowFormat& format, bool oneMeansBlack) {
    bool black0 = isBlack(format.palette[0]);
    bool black1 = isBlack(format.palette[1]);
    mask0_ = (black0 == oneMeansBlack) ? 0xFF : 0x00;
    mask1_ = (black1 == oneMeansBlack) ? 0xFF : 0x00;
    bytes_ = static_cast<size_t>((format.width + 7) / 8);
    last_ = static_cast<uint8_t>(format.width % 8 == 0 ? 0xFF : 0xFF << (8 - format.width % 8));
    out_.assign(bytes_ == 0 ? 1 : bytes_, 0);
  }
  const uint8_t* map(const uint8_t* values) {
    for (size_t i = 0; i < bytes_; ++i) {
      uint8_t v = values[i];
      out_[i] = static_cast<uint8_t>((v & mask1_) | (~v & mask0_));
    }
    if (bytes_ > 0) out_[bytes_ - 1] &= last_;
    return out_.data();
  }
  size_t bytes() const { return bytes_; }

 private:
  uint8_t mask0_ = 0, mask1_ = 0xFF, last_ = 0xFF;
  size_t bytes_ = 0;
  std::vector<uint8_t> out_;
};

FILE* duplicateAsFile(int fd, const std::string& name) {
  int copy = ::dup(fd);
  FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
  if (file == nullptr) {
    if (copy >= 0) ::close(copy);
    throw HostError(name + ": cannot write: " + std::strerror(errno));
  }
  return file;
}

void closeChecked(FILE*& file, const std::string& name) {
  bool bad = std::ferror(file) != 0;
  int savedErrno = errno;
  if (std::fclose(file) != 0 && !bad) {
    bad = true;
    savedErrno = errno;
  }
  file = nullptr;
  if (bad) throw HostError(name + ": write failed: " + std::strerror(savedErrno));
}

// ---- PBM -----------------------------------------------------------------------------------

class PbmWriter : public RowSink {
 public:
  PbmWriter(int fd, std::string name) : name_(std::move(name)), file_(duplicateAsFile(fd, name_)) {}
  ~PbmWriter() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);  // PBM: 1 is black
    std::fprintf(file_, "P4\n%d %d\n", format.width, format.height);
  }
  void row(const uint8_t* pixels, int32_t /*index*/) override {
    if (std::fwrite(colours_.map(pixels), 1, colours_.bytes(), file_) != colours_.bytes()) {
      throw HostError(name_ + ": write failed: " + std::strerror(errno));
    }
  }
  void end() override { closeChecked(file_, name_); }

 private:
  std::string name_;
  FILE* file_;
  ColourMap colours_;
};

// ---- PNG -----------------------------------------------------------------------------------

class PngWriter : public RowSink {
 public:
  PngWriter(int fd, std::string name) : name_(std::move(name)), file_(duplicateAsFile(fd, name_)) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::onError,
                                   &PngWriter::onWarning);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr) {
      release();
      throw HostError(name_ + ": cannot start the PNG writer");
    }
  }
  ~PngWriter() override { release(); }

  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, false);  // greyscale: 1 is white
    if (!writeHeader(format)) fail();
  }
  void row(const uint8_t* pixels, int32_t /*index*/) override {
    if (!writeRow(colours_.map(pixels))) fail();
  }
  void end() override {
    if (!finish()) fail();
    png_destroy_write_struct(&png_, &info_);
    closeChecked(file_, name_);
  }

 private:
  // libpng reports errors by longjmp; each call into it sits in a function of its own whose
  // only job is to turn that jump into false.
  bool writeHeader(const RowFormat& format) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, file_);
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(format.width),
                 static_cast<png_uint_32>(format.height), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_, info_);
    return true;
  }
  bool writeRow(const uint8_t* row) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, row);
    return true;
  }
  bool finish() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, nullptr);
    return true;
  }
  [[noreturn]] void fail() { throw HostError(name_ + ": PNG write failed: " + error_); }

  static void onError(png_structp png, png_const_charp message) {
    static_cast<PngWriter*>(png_get_error_ptr(png))->error_ = message;
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}

  void release() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    png_ = nullptr;
    info_ = nullptr;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  std::string name_;
  FILE* file_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ColourMap colours_;
  std::string error_;
};

// ---- TIFF ----------------------------------------------------------------------------------

// libtiff's handlers are process-wide; the message of the thread that failed is kept for it.
thread_local std::string tTiffError;

void onTiffError(const char* module, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  tTiffError = module != nullptr ? std::string(module) + ": " + buffer : buffer;
}

void installTiffHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(onTiffError);
    TIFFSetWarningHandler(nullptr);
  });
}

class TiffWriter : public RowSink {
 public:
  TiffWriter(int fd, std::string name) : name_(std::move(name)) {
    installTiffHandlers();
    int copy = ::dup(fd);
    tiff_ = copy >= 0 ? TIFFFdOpen(copy, name_.c_str(), "w") : nullptr;
    if (tiff_ == nullptr) {
      if (copy >= 0) ::close(copy);
      throw HostError(name_ + ": cannot start the TIFF writer: " + tTiffError);
    }
  }
  ~TiffWriter() override {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);  // min-is-white: 1 is black, as fax images have it
    bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(format.width)) &&
              TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(format.height)) &&
              TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1) &&
              TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
              TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
              TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
              TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              // One strip: Group 4 codes every row against the one above, so the whole page
              // in one strip compresses best, and libtiff still encodes it row by row.
              TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(format.height));
    if (!ok) fail("cannot set up the image");
    row_.assign(colours_.bytes() == 0 ? 1 : colours_.bytes(), 0);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    std::memcpy(row_.data(), colours_.map(pixels), colours_.bytes());
    if (TIFFWriteScanline(tiff_, row_.data(), static_cast<uint32_t>(index), 0) < 0) {
      fail("write failed");
    }
  }
  void end() override {
    bool ok = TIFFFlush(tiff_) == 1;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (!ok) fail("write failed");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw HostError(name_ + ": TIFF " + what + (tTiffError.empty() ? "" : ": " + tTiffError));
  }

  std::string name_;
  TIFF* tiff_ = nullptr;
  ColourMap colours_;
  std::vector<uint8_t> row_;  // libtiff's encoder may modify the row it is given
};

// ---- Readers -------------------------------------------------------------------------------

size_t packedBytes(int32_t width) {
  return static_cast<size_t>((width + 7) / 8);
}

void clearPadding(uint8_t* row, int32_t width) {
  if (width % 8 != 0) row[packedBytes(width) - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
}

void checkSize(const std::string& path, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    throw HostError(path + ": " + std::to_string(width) + " x " + std::to_string(height) +
                    " does not fit the format (1 to 65535 pixels each way)");
  }
}

class PbmReader : public RowSource {
 public:
  explicit PbmReader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw HostError(path + ": " + std::strerror(errno));
    unsigned long w = 0, h = 0;
    // "P4", whitespace, width, whitespace, height, one whitespace byte, then the rows.
    if (std::fscanf(file_, "P4 %lu %lu", &w, &h) != 2 || !std::isspace(std::fgetc(file_))) {
      std::fclose(file_);
      throw HostError(path + ": not a binary PBM (P4) file");
    }
    try {
      checkSize(path, w, h);
    } catch (...) {
      std::fclose(file_);
      throw;
    }
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
  }
  ~PbmReader() override { std::fclose(file_); }
  void next(uint8_t* blackBits) override {
    if (std::fread(blackBits, 1, packedBytes(width_), file_) != packedBytes(width_)) {
      throw HostError(path_ + ": the PBM data ends early");
    }
    clearPadding(blackBits, width_);
  }

 private:
  std::string path_;
  FILE* file_;
};

class PngReader : public RowSource {
 public:
  explicit PngReader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw HostError(path + ": " + std::strerror(errno));
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngReader::onError, nullptr);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr || !readHeader()) {
      std::string why = error_;
      release();
      throw HostError(path + ": cannot read the PNG" + (why.empty() ? "" : ": " + why));
    }
    line_.resize(static_cast<size_t>(width_));
  }
  ~PngReader() override { release(); }
  void next(uint8_t* blackBits) override {
    if (!readRow()) throw HostError(path_ + ": PNG read failed: " + error_);
    std::memset(blackBits, 0, packedBytes(width_));
    for (int32_t x = 0; x < width_; ++x) {
      if (line_[static_cast<size_t>(x)] < 128) blackBits[x / 8] |= 0x80 >> (x % 8);
    }
  }

 private:
  bool readHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, file_);
    png_read_info(png_, info_);
    png_uint_32 w = png_get_image_width(png_, info_);
    png_uint_32 h = png_get_image_height(png_, info_);
    if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) {
      error_ = "interlaced images are not read";
      return false;
    }
    if (w == 0 || h == 0 || w > 65535 || h > 65535) {
      error_ = std::to_string(w) + " x " + std::to_string(h) + " does not fit the format";
      return false;
    }
    // Every colour type becomes 8-bit grey without alpha.
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_strip_alpha(png_);
    png_set_rgb_to_gray_fixed(png_, 1, -1, -1);
    png_read_update_info(png_, info_);
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    return true;
  }
  bool readRow() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, line_.data(), nullptr);
    return true;
  }
  static void onError(png_structp png, png_const_charp message) {
    static_cast<PngReader*>(png_get_error_ptr(png))->error_ = message;
    png_longjmp(png, 1);
  }
  void release() {
    if (png_ != nullptr)
      png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    png_ = nullptr;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  std::string path_;
  FILE* file_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<uint8_t> line_;
  std::string error_;
};

class TiffReader : public RowSource {
 public:
  explicit TiffReader(const std::string& path) : path_(path) {
    installTiffHandlers();
    tiff_ = TIFFOpen(path.c_str(), "r");
    if (tiff_ == nullptr) throw HostError(path + ": cannot read the TIFF: " + tTiffError);
    uint32_t w = 0, h = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric);
    const char* problem = nullptr;
    if (TIFFIsTiled(tiff_)) problem = "tiled images are not read";
    if (samples != 1 || (bits != 1 && bits != 8)) problem = "only bilevel and 8-bit grey are read";
    if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
      problem = "only min-is-white and min-is-black images are read";
    }
    if (problem != nullptr) {
      TIFFClose(tiff_);
      throw HostError(path + ": " + problem);
    }
    try {
      checkSize(path, w, h);
    } catch (...) {
      TIFFClose(tiff_);
      throw;
    }
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    bits_ = bits;
    minIsWhite_ = photometric == PHOTOMETRIC_MINISWHITE;
    line_.resize(static_cast<size_t>(TIFFScanlineSize(tiff_)));
  }
  ~TiffReader() override { TIFFClose(tiff_); }
  void next(uint8_t* blackBits) override {
    if (TIFFReadScanline(tiff_, line_.data(), row_++, 0) < 0) {
      throw HostError(path_ + ": TIFF read failed: " + tTiffError);
    }
    size_t bytes = packedBytes(width_);
    if (bits_ == 1) {
      for (size_t i = 0; i < bytes; ++i) blackBits[i] = minIsWhite_ ? line_[i] : ~line_[i];
    } else {
      std::memset(blackBits, 0, bytes);
      for (int32_t x = 0; x < width_; ++x) {
        uint8_t v = line_[static_cast<size_t>(x)];
        if (minIsWhite_ ? v >= 128 : v < 128) blackBits[x / 8] |= 0x80 >> (x % 8);
      }
    }
    clearPadding(blackBits, width_);
  }

 private:
  std::string path_;
  TIFF* tiff_ = nullptr;
  uint16_t bits_ = 1;
  bool minIsWhite_ = true;
  uint32_t row_ = 0;
  std::vector<uint8_t> line_;
};

}  // namespace

std::optional<ImageFormat> formatFromName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "png") return ImageFormat::Png;
  if (lower == "pbm") return ImageFormat::Pbm;
  if (lower == "tiff" || lower == "tif") return ImageFormat::Tiff;
  return std::nullopt;
}

std::optional<ImageFormat> formatFromPath(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  return formatFromName(std::string_view(path).substr(dot + 1));
}

const char* extensionOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return ".png";
    case ImageFormat::Pbm:
      return ".pbm";
    case ImageFormat::Tiff:
      return ".tif";
  }
  return "";
}

const char* nameOf(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Pbm:
      return "PBM";
    case ImageFormat::Tiff:
      return "TIFF";
  }
  return "";
}

std::unique_ptr<RowSink> makeWriter(ImageFormat format, int fd, const std::string& name) {
  switch (format) {
    case ImageFormat::Png:
      return std::make_unique<PngWriter>(fd, name);
    case ImageFormat::Pbm:
      return std::make_unique<PbmWriter>(fd, name);
    case ImageFormat::Tiff:
      return std::make_unique<TiffWriter>(fd, name);
  }
  return nullptr;
}

std::unique_ptr<RowSource> openImage(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw HostError(path + ": " + std::strerror(errno));
  uint8_t magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, probe);
  std::fclose(probe);
  if (got >= 2 && magic[0] == 'P' && magic[1] == '4') return std::make_unique<PbmReader>(path);
  if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return std::make_unique<PngReader>(path);
  if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                   (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
    return std::make_unique<TiffReader>(path);
  }
  throw HostError(path + ": not a PBM (P4), PNG or TIFF file");
}

}  // namespace mirl::tool
