// TIFF with CCITT Group 4 compression through libtiff, min-is-white as fax images have it
// (1 for black), written scanline by scanline.
#include <tiffio.h>
#include <unistd.h>

#include <cstring>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

constexpr tmsize_t kOutputBufferBytes = 64 * 1024;

class TiffWriter : public RowSink {
 public:
  TiffWriter(int fd, std::string name, const Resolution& resolution, const DocumentInfo& info)
      : name_(std::move(name)), resolution_(resolution), info_(info) {
    tiff_ = openTiffWriter(fd, name_);
  }
  ~TiffWriter() override {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);
    const bool ok =
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(format.width)) &&
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(format.height)) &&
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1) &&
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
        TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(resolution_.x)) &&
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(resolution_.y)) &&
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
        setDocumentTags(tiff_, info_) &&
        // One strip: Group 4 codes every row against the one above, so the whole page in
        // one strip compresses best.
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(format.height)) &&
        // libtiff would size its output buffer for the whole uncompressed strip and write
        // the coded strip out only at the end, holding all of it in memory. A buffer of its
        // own is written out each time it fills, so memory does not grow with the height.
        TIFFWriteBufferSetup(tiff_, nullptr, kOutputBufferBytes) == 1;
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
    const bool ok = TIFFFlush(tiff_) == 1;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (!ok) fail("write failed");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const std::string& why = lastTiffError();
    throw HostError(name_ + ": TIFF " + what + (why.empty() ? "" : ": " + why));
  }

  std::string name_;
  Resolution resolution_;
  DocumentInfo info_;
  TIFF* tiff_ = nullptr;
  ColourMap colours_;
  std::vector<uint8_t> row_;  // libtiff's encoder may modify the row it is given
};

}  // namespace

bool setDocumentTags(TIFF* tiff, const DocumentInfo& info) {
  const std::string software = softwareName();
  const std::string time = tiffDateTime(info.created);
  return TIFFSetField(tiff, TIFFTAG_SOFTWARE, software.c_str()) &&
         TIFFSetField(tiff, TIFFTAG_DATETIME, time.c_str()) &&
         (info.documentName.empty() ||
          TIFFSetField(tiff, TIFFTAG_DOCUMENTNAME, info.documentName.c_str()));
}

std::unique_ptr<RowSink> makeTiffWriter(int fd, const std::string& name,
                                        const Resolution& resolution, const DocumentInfo& info) {
  return std::make_unique<TiffWriter>(fd, name, resolution, info);
}

}  // namespace mirl::tool
