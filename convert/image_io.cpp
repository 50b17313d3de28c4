#include "convert/image_io.h"

#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace mirl::tool {

void PageReader::nextBits(uint8_t* /*blackBits*/) {
  throw HostError("a page of grey or colour pixels was read as bits");
}

void PageReader::nextLuminance(uint8_t* /*luminance*/) {
  throw HostError("a bilevel page was read as luminance");
}

namespace {

size_t packedBytes(int32_t width) {
  return static_cast<size_t>((width + 7) / 8);
}

void clearPadding(uint8_t* row, int32_t width) {
  if (width % 8 != 0) row[packedBytes(width) - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
}

// The first page names no page number in messages; later ones do.
std::string pageName(const std::string& path, int index) {
  return index == 0 ? path : path + " (image " + std::to_string(index + 1) + ")";
}

void checkSize(const std::string& name, uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    throw HostError(name + ": " + std::to_string(width) + " x " + std::to_string(height) +
                    " does not fit the format (1 to 65535 pixels each way)");
  }
}

// A 16-bit or other maxval sample scaled to 0 to 255.
uint8_t scaled(uint32_t value, uint32_t maxval) {
  return static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
}

class StdioFile {
 public:
  explicit StdioFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw HostError(path + ": " + std::strerror(errno));
  }
  ~StdioFile() { std::fclose(file_); }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// ---- netpbm --------------------------------------------------------------------------------

// One image of a netpbm file: P1 (plain) or P4 (raw) bilevel, P2 or P5 grey, P3 or P6 RGB,
// or P7 (PAM) of tuple type BLACKANDWHITE, GRAYSCALE or RGB, each with or without _ALPHA.
struct NetpbmImage {
  char type = '4';
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 1;
  uint32_t depth = 1;          // samples per pixel (P7)
  bool blackAndWhite = false;  // P7 BLACKANDWHITE: sample 0 is black, 1 white
  bool alpha = false;          // P7 _ALPHA: the last sample of a pixel is its opacity
  off_t data = 0;              // where the first row starts

  bool pam() const { return type == '7'; }
  bool plain() const { return type <= '3'; }
  bool bilevel() const { return type == '1' || type == '4'; }  // packed bits, 1 for black
  uint32_t channels() const { return pam() ? depth : type == '3' || type == '6' ? 3 : 1; }
  uint32_t colours() const { return channels() - (alpha ? 1 : 0); }  // 1 grey, 3 RGB
  const char* kindName() const {
    return pam() ? "PAM" : bilevel() ? "PBM" : channels() == 1 ? "PGM" : "PPM";
  }
  // Bytes of a raw row.
  uint64_t rowBytes() const {
    if (bilevel()) return (width + 7) / 8;
    return uint64_t{width} * channels() * (maxval > 255 ? 2 : 1);
  }
};

// Reads the parts of a netpbm file: headers, plain samples and raw rows.
class NetpbmScanner {
 public:
  explicit NetpbmScanner(FILE* file) : file_(file) {}

  // Skips whitespace and "#" comments (to the end of their line).
  int skipSpace() {
    int c = std::fgetc(file_);
    for (;;) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = std::fgetc(file_);
      } else if (c != EOF && std::isspace(c)) {
        c = std::fgetc(file_);
      } else {
        return c;
      }
    }
  }
  // A decimal number of at most six digits after whitespace and comments.
  bool number(uint32_t& value) {
    int c = skipSpace();
    int digits = 0;
    value = 0;
    for (; c != EOF && std::isdigit(c) && digits < 7; ++digits, c = std::fgetc(file_)) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (c != EOF) std::ungetc(c, file_);
    return digits > 0 && digits < 7;
  }
  // A plain PBM sample: one "0" or "1", with or without whitespace between samples.
  bool bit(uint32_t& value) {
    int c = skipSpace();
    if (c != '0' && c != '1') return false;
    value = static_cast<uint32_t>(c - '0');
    return true;
  }
  // The header of the image starting here; false when it is not one (why() then says why,
  // when there is more to say than that).
  bool header(NetpbmImage& image) {
    if (std::fgetc(file_) != 'P') return false;
    int type = std::fgetc(file_);
    if (type == '7') {
      image.type = '7';
      return pamHeader(image);
    }
    if (type < '1' || type > '6') return false;
    image.type = static_cast<char>(type);
    if (!number(image.width) || !number(image.height)) return false;
    image.maxval = 1;
    if (!image.bilevel() && (!number(image.maxval) || image.maxval == 0 || image.maxval > 65535)) {
      return false;
    }
    // One whitespace byte ends the header.
    if (!std::isspace(std::fgetc(file_))) return false;
    image.data = ftello(file_);
    return true;
  }

  const std::string& why() const { return why_; }

 private:
  // The lines of a PAM header after "P7": "NAME value" each, # comments, up to ENDHDR.
  bool pamHeader(NetpbmImage& image) {
    if (!std::isspace(std::fgetc(file_))) return false;
    uint32_t width = 0, height = 0, depth = 0, maxval = 0;
    std::string tuple;
    for (int lines = 0; lines < 1000; ++lines) {
      std::string line;
      for (int c = std::fgetc(file_); c != '\n'; c = std::fgetc(file_)) {
        if (c == EOF || line.size() > 1000) return false;
        line.push_back(static_cast<char>(c));
      }
      if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      char name[16] = {};
      char value[256] = {};
      const int got = std::sscanf(line.c_str(), "%15s %255[^\n]", name, value);
      if (got <= 0) continue;
      const std::string key = name;
      if (key == "ENDHDR") {
        return pamImage(image, width, height, depth, maxval, tuple);
      }
      if (key == "TUPLTYPE") {
        std::string text = value;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
          text.pop_back();
        tuple += (tuple.empty() ? "" : " ") + text;
        continue;
      }
      uint32_t* field = key == "WIDTH"    ? &width
                        : key == "HEIGHT" ? &height
                        : key == "DEPTH"  ? &depth
                        : key == "MAXVAL" ? &maxval
                                          : nullptr;
      char* end = nullptr;
      const unsigned long number = got == 2 ? std::strtoul(value, &end, 10) : 0;
      if (field == nullptr || end == value || number == 0 || number > 65535) {
        why_ =
            "a PAM header line that is not WIDTH, HEIGHT, DEPTH or MAXVAL of 1 to 65535, "
            "TUPLTYPE or ENDHDR: " +
            line;
        return false;
      }
      *field = static_cast<uint32_t>(number);
    }
    return false;
  }
  bool pamImage(NetpbmImage& image, uint32_t width, uint32_t height, uint32_t depth,
                uint32_t maxval, std::string tuple) {
    if (width == 0 || height == 0 || depth == 0 || maxval == 0) {
      why_ = "a PAM header without WIDTH, HEIGHT, DEPTH and MAXVAL";
      return false;
    }
    // Without a tuple type, the depth says what the samples are.
    if (tuple.empty()) tuple = depth <= 2 ? "GRAYSCALE" : "RGB";
    image.alpha = tuple.ends_with("_ALPHA");
    if (image.alpha) tuple.erase(tuple.size() - 6);
    image.blackAndWhite = tuple == "BLACKANDWHITE";
    const uint32_t colours = tuple == "RGB" ? 3 : 1;
    if ((!image.blackAndWhite && tuple != "GRAYSCALE" && tuple != "RGB") ||
        depth != colours + (image.alpha ? 1 : 0) || (image.blackAndWhite && maxval != 1)) {
      why_ = "PAM tuple type " + tuple + (image.alpha ? "_ALPHA" : "") + " of depth " +
             std::to_string(depth) + " and maxval " + std::to_string(maxval) +
             " is not read (BLACKANDWHITE of maxval 1, GRAYSCALE or RGB, each with or without "
             "_ALPHA)";
      return false;
    }
    image.width = width;
    image.height = height;
    image.depth = depth;
    image.maxval = maxval;
    image.data = ftello(file_);
    return true;
  }

  FILE* file_;
  std::string why_;
};

class NetpbmPage : public PageReader {
 public:
  NetpbmPage(FILE* file, const NetpbmImage& image, std::string name)
      : file_(file), image_(image), name_(std::move(name)), scanner_(file) {
    width_ = static_cast<int32_t>(image.width);
    height_ = static_cast<int32_t>(image.height);
    kind_ = image.bilevel() || (image.blackAndWhite && !image.alpha) ? PixelKind::Bilevel
            : image.colours() == 1                                   ? PixelKind::Grey
                                                                     : PixelKind::Colour;
    if (fseeko(file_, image.data, SEEK_SET) != 0) fail();
    if (!image.plain()) raw_.resize(static_cast<size_t>(image.rowBytes()));
  }

  void nextBits(uint8_t* blackBits) override {
    if (image_.plain()) {
      std::memset(blackBits, 0, packedBytes(width_));
      for (int32_t x = 0; x < width_; ++x) {
        uint32_t v = 0;
        if (!scanner_.bit(v)) fail();
        if (v != 0) blackBits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    } else if (image_.pam()) {
      // One byte a pixel, 0 for black.
      readRaw();
      std::memset(blackBits, 0, packedBytes(width_));
      for (int32_t x = 0; x < width_; ++x) {
        if (raw_[static_cast<size_t>(x)] > 1) sampleAboveMaximum(raw_[static_cast<size_t>(x)]);
        if (raw_[static_cast<size_t>(x)] == 0)
          blackBits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    } else {
      readRaw();
      std::memcpy(blackBits, raw_.data(), raw_.size());
    }
    clearPadding(blackBits, width_);
  }

  void nextLuminance(uint8_t* out) override {
    const uint32_t channels = image_.channels();
    uint32_t sample[4] = {0, 0, 0, 0};
    // The header's checks allow grey or RGB, each with or without alpha.
    if (channels == 0 || channels > 4) throw HostError(name_ + ": unexpected samples per pixel");
    if (!image_.plain()) readRaw();
    const bool wide = image_.maxval > 255;
    for (int32_t x = 0; x < width_; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const size_t i = static_cast<size_t>(x) * channels + c;
        uint32_t v = 0;
        if (image_.plain()) {
          if (!scanner_.number(v)) fail();
        } else {
          v = wide ? (uint32_t{raw_[2 * i]} << 8) | raw_[2 * i + 1] : raw_[i];
        }
        if (v > image_.maxval) sampleAboveMaximum(v);
        sample[c] = scaled(v, image_.maxval);
      }
      const uint8_t y = image_.colours() == 1 ? static_cast<uint8_t>(sample[0])
                                              : luminance(sample[0], sample[1], sample[2]);
      out[x] = image_.alpha ? overWhite(y, sample[channels - 1]) : y;
    }
  }

 private:
  [[noreturn]] void sampleAboveMaximum(uint32_t v) {
    throw HostError(name_ + ": a sample of " + std::to_string(v) + " is above the maximum " +
                    std::to_string(image_.maxval));
  }
  void readRaw() {
    if (std::fread(raw_.data(), 1, raw_.size(), file_) != raw_.size()) fail();
  }
  [[noreturn]] void fail() {
    if (std::ferror(file_)) throw HostError(name_ + ": read failed: " + std::strerror(errno));
    throw HostError(name_ + ": the " + image_.kindName() + " data ends early");
  }

  FILE* file_;
  NetpbmImage image_;
  std::string name_;
  NetpbmScanner scanner_;
  std::vector<uint8_t> raw_;
};

class NetpbmFile : public ImageFile {
 public:
  explicit NetpbmFile(const std::string& path) : path_(path), file_(path) {
    NetpbmScanner scanner(file_.get());
    for (;;) {
      NetpbmImage image;
      const std::string name = pageName(path_, static_cast<int>(images_.size()));
      if (!scanner.header(image)) {
        if (!scanner.why().empty()) throw HostError(name + ": " + scanner.why());
        throw HostError(name + (images_.empty() ? ": not a netpbm file (P1 to P7)"
                                                : ": not a netpbm image after the one before"));
      }
      checkSize(name, image.width, image.height);
      images_.push_back(image);
      if (!skipImage(scanner, image)) break;
      // Another image follows when anything but whitespace does.
      int c = scanner.skipSpace();
      if (c == EOF) break;
      std::ungetc(c, file_.get());
    }
    pageCount_ = static_cast<int>(images_.size());
  }

  std::unique_ptr<PageReader> page(int index) override {
    return std::make_unique<NetpbmPage>(file_.get(), images_.at(static_cast<size_t>(index)),
                                        pageName(path_, index));
  }

 private:
  // Moves past the image's samples; false when the file ends first (reading the page then
  // reports where).
  bool skipImage(NetpbmScanner& scanner, const NetpbmImage& image) {
    if (!image.plain()) {
      struct stat st {};
      const off_t end = image.data + static_cast<off_t>(image.rowBytes() * image.height);
      if (::fstat(fileno(file_.get()), &st) != 0 || st.st_size < end) return false;
      return fseeko(file_.get(), end, SEEK_SET) == 0;
    }
    const uint64_t samples = uint64_t{image.width} * image.height * image.channels();
    for (uint64_t i = 0; i < samples; ++i) {
      uint32_t v = 0;
      if (!(image.bilevel() ? scanner.bit(v) : scanner.number(v))) return false;
    }
    return true;
  }

  std::string path_;
  StdioFile file_;
  std::vector<NetpbmImage> images_;
};

// ---- PNG -----------------------------------------------------------------------------------

// One PNG image: bilevel when it is 1-bit greyscale without transparency, otherwise read as
// 8-bit RGBA through libpng's transformations.
class PngPage : public PageReader {
 public:
  PngPage(const std::string& path, const WarningSink& warnings)
      : path_(path), warnings_(warnings), file_(path) {
    png_ =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &PngPage::onError, &PngPage::onWarning);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr || !readHeader()) {
      // The destructor does not run for an object whose constructor throws.
      release();
      throw HostError(path + ": cannot read the PNG" + (error_.empty() ? "" : ": " + error_));
    }
    line_.resize(png_get_rowbytes(png_, info_));
  }
  ~PngPage() override { release(); }
  PngPage(const PngPage&) = delete;
  PngPage& operator=(const PngPage&) = delete;

  void nextBits(uint8_t* blackBits) override {
    readRow();
    for (size_t i = 0; i < packedBytes(width_); ++i) blackBits[i] = static_cast<uint8_t>(~line_[i]);
    clearPadding(blackBits, width_);
  }
  void nextLuminance(uint8_t* out) override {
    readRow();
    for (int32_t x = 0; x < width_; ++x) {
      const uint8_t* p = &line_[4 * static_cast<size_t>(x)];
      out[x] = overWhite(luminance(p[0], p[1], p[2]), p[3]);
    }
  }

 private:
  bool readHeader() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_init_io(png_, file_.get());
    png_read_info(png_, info_);
    const png_uint_32 w = png_get_image_width(png_, info_);
    const png_uint_32 h = png_get_image_height(png_, info_);
    interlaced_ = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    if (w == 0 || h == 0 || w > 65535 || h > 65535) {
      error_ = std::to_string(w) + " x " + std::to_string(h) +
               " does not fit the format (1 to 65535 pixels each way)";
      return false;
    }
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    const int type = png_get_color_type(png_, info_);
    const bool transparent = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png_, info_) == 1 && !transparent) {
      kind_ = PixelKind::Bilevel;  // rows as stored: 1 for white
    } else {
      kind_ = (type & PNG_COLOR_MASK_COLOR) != 0 ? PixelKind::Colour : PixelKind::Grey;
      // Every other kind becomes 8-bit RGBA: palettes and small depths expanded, tRNS made
      // an alpha channel, 16-bit samples cut to their high byte, opaque images given alpha.
      png_set_expand(png_);
      png_set_strip_16(png_);
      png_set_gray_to_rgb(png_);
      if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !transparent) {
        png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
      }
    }
    // An interlaced image gives its rows only after its last pass: it is read whole.
    if (interlaced_) png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    const size_t want = kind_ == PixelKind::Bilevel ? packedBytes(width_) : 4 * size_t{w};
    if (png_get_rowbytes(png_, info_) != want) {
      error_ = "unexpected row layout after conversion";
      return false;
    }
    return true;
  }
  void readRow() {
    if (!readRowChecked()) throw HostError(path_ + ": cannot read the PNG: " + error_);
  }
  bool readRowChecked() {
    // Nothing with a destructor is made between setjmp and a longjmp from libpng.
    if (interlaced_ && whole_.empty()) {
      whole_.resize(line_.size() * static_cast<size_t>(height_));
      rowPointers_.resize(static_cast<size_t>(height_));
      for (size_t y = 0; y < rowPointers_.size(); ++y) rowPointers_[y] = &whole_[y * line_.size()];
    }
    if (setjmp(png_jmpbuf(png_))) return false;
    if (interlaced_) {
      if (!rowPointers_.empty()) {
        png_read_image(png_, rowPointers_.data());
        png_read_end(png_, nullptr);
        rowPointers_.clear();
      }
      std::memcpy(line_.data(), &whole_[static_cast<size_t>(row_++) * line_.size()], line_.size());
      return true;
    }
    png_read_row(png_, line_.data(), nullptr);
    // After the last row the rest of the file is read too, so that a damaged end (its
    // checksums, data past the image) fails the file instead of passing unseen.
    if (++row_ == height_) png_read_end(png_, nullptr);
    return true;
  }
  void release() {
    if (png_ != nullptr)
      png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    png_ = nullptr;
    info_ = nullptr;
  }
  static void onError(png_structp png, png_const_charp message) {
    static_cast<PngPage*>(png_get_error_ptr(png))->error_ = message;
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp png, png_const_charp message) {
    auto* self = static_cast<PngPage*>(png_get_error_ptr(png));
    if (self->warnings_) self->warnings_(self->path_ + ": " + message);
  }

  std::string path_;
  const WarningSink& warnings_;
  StdioFile file_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::vector<uint8_t> line_;
  bool interlaced_ = false;
  std::vector<uint8_t> whole_;          // an interlaced image, read at its first row
  std::vector<png_bytep> rowPointers_;  // into whole_, until it is read
  int32_t row_ = 0;
  std::string error_;
};

class PngFile : public ImageFile {
 public:
  PngFile(const std::string& path, WarningSink warnings)
      : path_(path), warnings_(std::move(warnings)) {
    PngPage header(path_, warnings_);  // read now, so that a bad file fails before any output
    pageCount_ = 1;
  }
  std::unique_ptr<PageReader> page(int /*index*/) override {
    return std::make_unique<PngPage>(path_, warnings_);
  }

 private:
  std::string path_;
  WarningSink warnings_;
};

// ---- TIFF ----------------------------------------------------------------------------------

// libtiff's messages for one file, given through its per-file handlers: the first error is
// kept to fail the file with, warnings are passed on naming the file.
struct TiffMessages {
  std::string path;
  WarningSink warnings;
  std::string error;

  static std::string text(const std::string& path, const char* module, const char* format,
                          va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    // libtiff names the file as the module of many messages; the tool names it already.
    if (module == nullptr || path == module) return buffer;
    return std::string(module) + ": " + buffer;
  }
  static int onError(TIFF*, void* self, const char* module, const char* format, va_list args) {
    auto* m = static_cast<TiffMessages*>(self);
    if (m->error.empty()) m->error = text(m->path, module, format, args);
    return 1;
  }
  static int onWarning(TIFF*, void* self, const char* module, const char* format, va_list args) {
    auto* m = static_cast<TiffMessages*>(self);
    if (m->warnings) m->warnings(m->path + ": " + text(m->path, module, format, args));
    return 1;
  }
  // Throws the error libtiff gave since the last check, if any.
  void check(const std::string& name) {
    if (error.empty()) return;
    std::string why = std::move(error);
    error.clear();
    throw HostError(name + ": cannot read the TIFF: " + why);
  }
};

// Rows straight from libtiff's scanlines: bilevel, grey and RGB of 8 or 16 bits with or
// without alpha, and palettes of 1 to 8 bits, in strips of interleaved samples, top row first.
class TiffScanlinePage : public PageReader {
 public:
  TiffScanlinePage(TIFF* tiff, TiffMessages& messages, std::string name)
      : tiff_(tiff), messages_(messages), name_(std::move(name)) {
    uint32_t w = 0, h = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &h);
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_BITSPERSAMPLE, &bits_);
    TIFFGetFieldDefaulted(tiff_, TIFFTAG_SAMPLESPERPIXEL, &samples_);
    if (TIFFGetField(tiff_, TIFFTAG_PHOTOMETRIC, &photometric_) != 1) {
      photometric_ = samples_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    }
    colours_ = photometric_ == PHOTOMETRIC_RGB ? 3 : 1;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    if (samples_ > colours_ &&
        TIFFGetField(tiff_, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extraCount > 0) {
      alpha_ = extra[0];
    }
    if (photometric_ == PHOTOMETRIC_PALETTE) readPalette();
    kind_ = photometric_ == PHOTOMETRIC_RGB || photometric_ == PHOTOMETRIC_PALETTE
                ? PixelKind::Colour
            : bits_ == 1 && samples_ == 1 ? PixelKind::Bilevel
                                          : PixelKind::Grey;
    line_.resize(static_cast<size_t>(TIFFScanlineSize(tiff_)));
    messages_.check(name_);
  }

  // Whether the page's layout is one this reader takes; the RGBA reader serves the others.
  static bool takes(TIFF* tiff) {
    uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE,
             planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT,
             orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
      photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    }
    if (TIFFIsTiled(tiff) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
        orientation != ORIENTATION_TOPLEFT) {
      return false;
    }
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE:
      case PHOTOMETRIC_MINISBLACK:
        return (bits == 1 && samples == 1) || ((bits == 8 || bits == 16) && samples <= 2);
      case PHOTOMETRIC_RGB:
        return (bits == 8 || bits == 16) && (samples == 3 || samples == 4);
      case PHOTOMETRIC_PALETTE:
        return (bits == 1 || bits == 2 || bits == 4 || bits == 8) && samples == 1;
      default:
        return false;
    }
  }

  void nextBits(uint8_t* blackBits) override {
    readLine();
    const bool whiteIsZero = photometric_ == PHOTOMETRIC_MINISWHITE;
    for (size_t i = 0; i < packedBytes(width_); ++i) {
      blackBits[i] = whiteIsZero ? line_[i] : static_cast<uint8_t>(~line_[i]);
    }
    clearPadding(blackBits, width_);
  }

  void nextLuminance(uint8_t* out) override {
    readLine();
    for (int32_t x = 0; x < width_; ++x) {
      const auto i = static_cast<size_t>(x) * samples_;
      uint32_t y = 0;
      if (photometric_ == PHOTOMETRIC_PALETTE) {
        const uint32_t index = (line_[static_cast<size_t>(x) * bits_ / 8] >>
                                (8 - bits_ - static_cast<size_t>(x) * bits_ % 8)) &
                               ((1u << bits_) - 1);
        y = palette_[index];
      } else if (colours_ == 3) {
        y = luminance(sample(i), sample(i + 1), sample(i + 2));
      } else {
        y = sample(i);
        if (photometric_ == PHOTOMETRIC_MINISWHITE) y = 255 - y;
      }
      if (samples_ > colours_ && photometric_ != PHOTOMETRIC_PALETTE) {
        const uint32_t alpha = sample(i + colours_);
        if (alpha_ == EXTRASAMPLE_ASSOCALPHA) {
          y = std::min<uint32_t>(255, y + 255 - alpha);  // the colour is already scaled by alpha
        } else if (alpha_ == EXTRASAMPLE_UNASSALPHA) {
          y = overWhite(y, alpha);
        }
      }
      out[x] = static_cast<uint8_t>(y);
    }
  }

 private:
  uint32_t sample(size_t i) const {
    if (bits_ == 16) {
      uint16_t v = 0;
      std::memcpy(&v, &line_[2 * i], 2);  // libtiff gives samples in the host's byte order
      return scaled(v, 65535);
    }
    return line_[i];
  }
  void readPalette() {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (TIFFGetField(tiff_, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
      throw HostError(name_ + ": the palette image has no colour map");
    }
    const size_t entries = size_t{1} << bits_;
    // Colour maps hold 16-bit values; some writers put 8-bit values there, which shows as no
    // entry above 255.
    bool eightBit = true;
    for (size_t k = 0; k < entries; ++k)
      eightBit &= red[k] < 256 && green[k] < 256 && blue[k] < 256;
    const auto level = [&](uint16_t v) { return eightBit ? v : scaled(v, 65535); };
    palette_.resize(entries);
    for (size_t k = 0; k < entries; ++k) {
      palette_[k] = luminance(level(red[k]), level(green[k]), level(blue[k]));
    }
  }
  void readLine() {
    const int got = TIFFReadScanline(tiff_, line_.data(), row_++, 0);
    messages_.check(name_);
    if (got < 0) throw HostError(name_ + ": cannot read the TIFF: row " + std::to_string(row_ - 1));
  }

  TIFF* tiff_;
  TiffMessages& messages_;
  std::string name_;
  uint16_t bits_ = 1, samples_ = 1, photometric_ = PHOTOMETRIC_MINISWHITE, colours_ = 1;
  uint16_t alpha_ = EXTRASAMPLE_UNSPECIFIED;
  std::vector<uint8_t> palette_;  // luminance of each colour map entry
  std::vector<uint8_t> line_;
  uint32_t row_ = 0;
};

// Every other layout libtiff can read (tiles, separate planes, YCbCr, CMYK, Lab, 2- and 4-bit
// grey, other orientations) through its RGBA reader, a band of rows at a time: a strip or a
// row of tiles, so that each is decoded once, but no more than 16 M pixels.
class TiffRgbaPage : public PageReader {
 public:
  TiffRgbaPage(TIFF* tiff, TiffMessages& messages, std::string name)
      : tiff_(tiff), messages_(messages), name_(std::move(name)) {
    char why[1024] = "";
    if (TIFFRGBAImageOK(tiff_, why) != 1 || TIFFRGBAImageBegin(&image_, tiff_, 1, why) != 1) {
      messages_.error.clear();
      throw HostError(name_ + ": cannot read this kind of TIFF: " + why);
    }
    begun_ = true;
    image_.req_orientation = ORIENTATION_TOPLEFT;
    width_ = static_cast<int32_t>(image_.width);
    height_ = static_cast<int32_t>(image_.height);
    kind_ =
        image_.photometric == PHOTOMETRIC_MINISWHITE || image_.photometric == PHOTOMETRIC_MINISBLACK
            ? PixelKind::Grey
            : PixelKind::Colour;
    uint32_t rows = 0;
    if (TIFFIsTiled(tiff_)) {
      TIFFGetField(tiff_, TIFFTAG_TILELENGTH, &rows);
    } else {
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_ROWSPERSTRIP, &rows);
    }
    const uint32_t most = std::max<uint32_t>(1, (16u << 20) / image_.width);
    band_ = std::clamp<uint32_t>(rows, 1, std::min<uint32_t>(most, image_.height));
    raster_.resize(size_t{band_} * image_.width);
    if (!messages_.error.empty()) {
      TIFFRGBAImageEnd(&image_);  // the destructor does not run when the constructor throws
      messages_.check(name_);
    }
  }
  ~TiffRgbaPage() override {
    if (begun_) TIFFRGBAImageEnd(&image_);
  }
  TiffRgbaPage(const TiffRgbaPage&) = delete;
  TiffRgbaPage& operator=(const TiffRgbaPage&) = delete;

  void nextLuminance(uint8_t* out) override {
    if (row_ == bandStart_ + bandRows_) readBand();
    const uint32_t* pixels = &raster_[size_t{row_ - bandStart_} * image_.width];
    for (int32_t x = 0; x < width_; ++x) {
      const uint32_t p = pixels[x];
      // The reader's colours are scaled by alpha already.
      const uint32_t y = luminance(TIFFGetR(p), TIFFGetG(p), TIFFGetB(p));
      out[x] = static_cast<uint8_t>(std::min<uint32_t>(255, y + 255 - TIFFGetA(p)));
    }
    ++row_;
  }

 private:
  void readBand() {
    bandStart_ = row_;
    bandRows_ = std::min<uint32_t>(band_, image_.height - row_);
    image_.row_offset = static_cast<int>(row_);
    image_.col_offset = 0;
    const int ok = TIFFRGBAImageGet(&image_, raster_.data(), image_.width, bandRows_);
    messages_.check(name_);
    if (ok != 1) {
      throw HostError(name_ + ": cannot read the TIFF: rows from " + std::to_string(row_));
    }
  }

  TIFF* tiff_;
  TiffMessages& messages_;
  std::string name_;
  TIFFRGBAImage image_{};
  bool begun_ = false;
  uint32_t band_ = 1;
  std::vector<uint32_t> raster_;
  uint32_t row_ = 0;
  uint32_t bandStart_ = 0;
  uint32_t bandRows_ = 0;
};

class TiffFile : public ImageFile {
 public:
  TiffFile(const std::string& path, WarningSink warnings) : path_(path) {
    messages_.path = path;
    messages_.warnings = std::move(warnings);
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffMessages::onError, &messages_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffMessages::onWarning, &messages_);
    tiff_ = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (tiff_ == nullptr) {
      throw HostError(path + ": cannot read the TIFF" +
                      (messages_.error.empty() ? "" : ": " + messages_.error));
    }
    try {
      // Pages are the directories that are not reduced-resolution copies or masks.
      tdir_t directory = 0;
      do {
        uint32_t type = 0;
        TIFFGetFieldDefaulted(tiff_, TIFFTAG_SUBFILETYPE, &type);
        if ((type & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)) == 0) pages_.push_back(directory);
        ++directory;
      } while (TIFFReadDirectory(tiff_) == 1);
      messages_.check(path);
      if (pages_.empty()) throw HostError(path + ": the TIFF holds no page, only reduced images");
    } catch (...) {
      TIFFClose(tiff_);
      throw;
    }
    pageCount_ = static_cast<int>(pages_.size());
  }
  ~TiffFile() override { TIFFClose(tiff_); }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  std::unique_ptr<PageReader> page(int index) override {
    const std::string name = pageName(path_, index);
    messages_.error.clear();
    if (TIFFSetDirectory(tiff_, pages_.at(static_cast<size_t>(index))) != 1) {
      messages_.check(name);
      throw HostError(name + ": cannot read the TIFF directory");
    }
    messages_.check(name);
    uint32_t w = 0, h = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &h);
    checkSize(name, w, h);
    if (TiffScanlinePage::takes(tiff_)) {
      return std::make_unique<TiffScanlinePage>(tiff_, messages_, name);
    }
    return std::make_unique<TiffRgbaPage>(tiff_, messages_, name);
  }

 private:
  std::string path_;
  TiffMessages messages_;
  TIFF* tiff_ = nullptr;
  std::vector<tdir_t> pages_;
};

}  // namespace

std::unique_ptr<ImageFile> openImage(const std::string& path, WarningSink warnings) {
  uint8_t magic[8] = {};
  size_t got = 0;
  {
    StdioFile probe(path);
    got = std::fread(magic, 1, sizeof magic, probe.get());
  }
  if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7') {
    return std::make_unique<NetpbmFile>(path);
  }
  if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) {
    return std::make_unique<PngFile>(path, std::move(warnings));
  }
  if (got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                   (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42) ||
                   (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 43 && magic[3] == 0) ||
                   (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 43))) {
    return std::make_unique<TiffFile>(path, std::move(warnings));
  }
  throw HostError(path + ": not a PBM, PGM, PPM, PNG or TIFF file");
}

}  // namespace mirl::tool
