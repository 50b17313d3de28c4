// PNG through libpng, written row by row: 1-bit greyscale (1 for white) from pixel values, or
// 8-bit greyscale from rows of grey bytes (the server's scaled and grey images).
#include <png.h>
#include <cmath>

#include <csetjmp>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

class PngWriter : public RowSink {
 public:
  // PNG keeps the program's name (a Software text chunk), not the document's.
  PngWriter(int fd, std::string name, const Resolution& resolution, int depth)
      : depth_(depth),
        name_(std::move(name)),
        resolution_(resolution),
        software_(softwareName()),
        channel_(fd, name_) {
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
    if (depth_ == 1) colours_ = ColourMap(format, false);
    if (!writeHeader(format)) fail();
  }
  void row(const uint8_t* pixels, int32_t /*index*/) override {
    if (!writeRow(depth_ == 1 ? colours_.map(pixels) : pixels)) fail();
  }
  void end() override {
    if (!finish()) fail();
    png_destroy_write_struct(&png_, &info_);
    channel_.flush();
  }

 private:
  // libpng reports errors by longjmp; each call into it sits in a function of its own whose
  // only job is to turn that jump into false.
  bool writeHeader(const RowFormat& format) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, &channel_, &PngWriter::onWrite, &PngWriter::onFlush);
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(format.width),
                 static_cast<png_uint_32>(format.height), depth_, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // pHYs counts pixels per metre.
    png_set_pHYs(png_, info_, pixelsPerMetre(resolution_.x), pixelsPerMetre(resolution_.y),
                 PNG_RESOLUTION_METER);
    png_text software{};
    software.compression = PNG_TEXT_COMPRESSION_NONE;
    software.key = const_cast<char*>("Software");
    software.text = software_.data();
    png_set_text(png_, info_, &software, 1);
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
  [[noreturn]] void fail() {
    channel_.check();
    throw HostError(name_ + ": PNG write failed: " + error_);
  }

  // Every byte through the channel; a failed write ends libpng's work at once.
  static void onWrite(png_structp png, png_bytep data, size_t size) {
    if (!static_cast<OutputChannel*>(png_get_io_ptr(png))->write(data, size)) {
      png_error(png, "write failed");
    }
  }
  static void onFlush(png_structp /*png*/) {}

  static void onError(png_structp png, png_const_charp message) {
    static_cast<PngWriter*>(png_get_error_ptr(png))->error_ = message;
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp /*png*/, png_const_charp /*message*/) {}

  void release() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    png_ = nullptr;
    info_ = nullptr;
  }

  static png_uint_32 pixelsPerMetre(double dpi) {
    return static_cast<png_uint_32>(std::lround(dpi / 0.0254));
  }

  int depth_;
  std::string name_;
  Resolution resolution_;
  std::string software_;
  OutputChannel channel_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  ColourMap colours_;
  std::string error_;
};

}  // namespace

std::unique_ptr<RowSink> makePngWriter(int fd, const std::string& name,
                                       const Resolution& resolution, const DocumentInfo& /*info*/) {
  return std::make_unique<PngWriter>(fd, name, resolution, 1);
}

std::unique_ptr<RowSink> makeGreyPngWriter(int fd, const std::string& name,
                                           const Resolution& resolution) {
  return std::make_unique<PngWriter>(fd, name, resolution, 8);
}

}  // namespace mirl::tool
