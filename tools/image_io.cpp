/*
 * Turns PBM, PNG and TIFF files into rows of packed bits, one row per call. openImage() looks at
 * the first bytes, closes the file and builds the matching reader, which opens the path again.
 * Each constructor reads the header, refuses what it can't handle and sets width_ and height_;
 * next() then reads the rows strictly in file order. A constructor that throws gets no destructor
 * call, so each one releases its handles by hand first.
 */
#include "tools/image_io.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/writer_support.h"

namespace mirl::tool {
namespace {

// ---- Readers -------------------------------------------------------------------------------

size_t packedBytes(int32_t width) {
  // Rounds up to whole bytes: a width of 10 gives 17 / 8 = 2.
  return static_cast<size_t>((width + 7) / 8);
}

// Keeps the width % 8 leftmost bits of the last byte: for width 10 the mask is 0xFF << 6, cut to
// 0xC0. A multiple of 8 must be skipped, since a shift by 8 would give the mask 0 and wipe eight
// real pixels.
void clearPadding(uint8_t* row, int32_t width) {
  if (width % 8 != 0) row[packedBytes(width) - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
}

// Takes 64-bit sizes so that the callers' values arrive unnarrowed; they cast to int32_t only
// after this has passed.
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
    // "P4", then width and height, each after whitespace and any "#" comment lines, then one
    // whitespace byte before the rows.
    if (std::fgetc(file_) != 'P' || std::fgetc(file_) != '4' || !readNumber(w) || !readNumber(h) ||
        !std::isspace(std::fgetc(file_))) {
      std::fclose(file_);
      throw HostError(path + ": not a binary PBM (P4) file");
    }
    try {
      checkSize(path, w, h);
    } catch (...) {
      std::fclose(file_);
      throw;
    }
    // The casts can't lose anything, as checkSize() has limited both to 65535.
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
  }
  ~PbmReader() override { std::fclose(file_); }
  PbmReader(const PbmReader&) = delete;
  PbmReader& operator=(const PbmReader&) = delete;
  // PBM already stores 1 for black, leftmost pixel in the top bit, so the row is read straight
  // into the caller's buffer and only the padding needs work.
  void next(uint8_t* blackBits) override {
    if (std::fread(blackBits, 1, packedBytes(width_), file_) != packedBytes(width_)) {
      throw HostError(path_ + ": the PBM data ends early");
    }
    clearPadding(blackBits, width_);
  }

 private:
  // Skips whitespace and comments, then reads a decimal number of at most six digits.
  bool readNumber(unsigned long& value) {
    int c = std::fgetc(file_);
    for (;;) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = std::fgetc(file_);
      } else if (c != EOF && std::isspace(c)) {
        c = std::fgetc(file_);
      } else {
        break;
      }
    }
    int digits = 0;
    value = 0;
    // Stops after a seventh digit, which the return below then refuses. The value therefore stays
    // under 10 million and can't overflow, however long the run of digits.
    for (; c != EOF && std::isdigit(c) && digits < 7; ++digits, c = std::fgetc(file_)) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Gives back the character that ended the number, because the constructor still has to see the
    // one whitespace byte after the height. Swallowing it here would shift the rows by a byte.
    if (c != EOF) std::ungetc(c, file_);
    return digits > 0 && digits < 7;
  }

  std::string path_;
  FILE* file_;
};

// libpng reports errors by calling onError(), which stores the message and jumps back to the
// setjmp in readHeader() or readRow(). Those return false, and their callers turn that into a
// HostError once the jump is over.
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
    // One byte per pixel is enough because readHeader() has set up the conversion to 8-bit grey.
    line_.resize(static_cast<size_t>(width_));
  }
  ~PngReader() override { release(); }
  void next(uint8_t* blackBits) override {
    if (!readRow()) throw HostError(path_ + ": PNG read failed: " + error_);
    // The loop only sets bits, so the row must start at zero; this also leaves the padding clear.
    std::memset(blackBits, 0, packedBytes(width_));
    for (int32_t x = 0; x < width_; ++x) {
      // Pixel 10 goes to byte 1 as 0x80 >> 2 = 0x20. Grey 127 is black, 128 is white.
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
    // Rows are handed out after a single pass, which an interlaced image doesn't allow.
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
    // The 1 converts without a warning or error when a pixel is coloured, and the negative weights
    // select libpng's default ones.
    png_set_rgb_to_gray_fixed(png_, 1, -1, -1);
    // Puts the transformations above into effect; it has to come after them and before the first
    // row is read.
    png_read_update_info(png_, info_);
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    return true;
  }
  bool readRow() {
    // Set anew for each row: the jump point made in readHeader() is gone once that function has
    // returned.
    if (setjmp(png_jmpbuf(png_))) return false;
    png_read_row(png_, line_.data(), nullptr);
    return true;
  }
  // Must not return, as libpng doesn't expect to go on after an error.
  static void onError(png_structp png, png_const_charp message) {
    static_cast<PngReader*>(png_get_error_ptr(png))->error_ = message;
    png_longjmp(png, 1);
  }
  // Copes with a half-built reader, where png_ or info_ may still be null.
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
    // Comes before the open, so that a failure there can be reported through lastTiffError().
    installTiffHandlers();
    tiff_ = TIFFOpen(path.c_str(), "r");
    if (tiff_ == nullptr) throw HostError(path + ": cannot read the TIFF: " + lastTiffError());
    uint32_t w = 0, h = 0;
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
    // A missing size tag leaves 0, which checkSize() refuses below.
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // Without the tag the image counts as min-is-white, the value set above.
    TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric);
    // Later tests overwrite earlier ones, so a file with several problems is reported with the
    // last one found.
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
      throw HostError(path_ + ": TIFF read failed: " + lastTiffError());
    }
    size_t bytes = packedBytes(width_);
    if (bits_ == 1) {
      // Min-is-white data already has 1 for black; min-is-black is inverted, which also turns zero
      // padding into ones until clearPadding() runs.
      for (size_t i = 0; i < bytes; ++i) blackBits[i] = minIsWhite_ ? line_[i] : ~line_[i];
    } else {
      std::memset(blackBits, 0, bytes);
      for (int32_t x = 0; x < width_; ++x) {
        uint8_t v = line_[static_cast<size_t>(x)];
        // The two cases mirror each other: 128 is black in a min-is-white image and white in a
        // min-is-black one.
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

std::unique_ptr<RowSource> openImage(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw HostError(path + ": " + std::strerror(errno));
  uint8_t magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, probe);
  std::fclose(probe);
  // The length is tested before the bytes, so a file too short for a signature is never matched by
  // it.
  if (got >= 2 && magic[0] == 'P' && magic[1] == '4') return std::make_unique<PbmReader>(path);
  if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) return std::make_unique<PngReader>(path);
  // The number 42 follows the byte-order mark in that order, low byte first after II and high byte
  // first after MM. BigTIFF has 43 there and is refused.
  if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                   (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
    return std::make_unique<TiffReader>(path);
  }
  throw HostError(path + ": not a PBM (P4), PNG or TIFF file");
}

}  // namespace mirl::tool
