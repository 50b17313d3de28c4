// TIFF with CCITT Group 4 compression through libtiff, min-is-white as fax images have it
// (1 for black): one page written scanline by scanline, or the pages of a document (--merge)
// with their coded bytes copied as they are.
#include <tiffio.h>

#include <cstring>
#include <string>

#include "convert/documents.h"
#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

constexpr tmsize_t kOutputBufferBytes = 64 * 1024;

// The fields of one bilevel Group 4 page, min-is-white, in one strip: Group 4 codes every row
// against the one above, so the whole page in one strip compresses best.
bool setG4PageTags(TIFF* tiff, int32_t width, int32_t height, const Resolution& resolution,
                   const DocumentInfo& info) {
  return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
         TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
         TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height)) &&
         TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(resolution.x)) &&
         TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(resolution.y)) &&
         TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) && setDocumentTags(tiff, info);
}

class TiffWriter : public RowSink {
 public:
  TiffWriter(int fd, const std::string& name, const Resolution& resolution,
             const DocumentInfo& info)
      : resolution_(resolution), info_(info), tiff_(fd, name) {}
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);
    const bool ok =
        setG4PageTags(tiff_.get(), format.width, format.height, resolution_, info_) &&
        // libtiff would size its output buffer for the whole uncompressed strip and write
        // the coded strip out only at the end, holding all of it in memory. A buffer of its
        // own is written out each time it fills, so memory does not grow with the height.
        TIFFWriteBufferSetup(tiff_.get(), nullptr, kOutputBufferBytes) == 1;
    if (!ok) tiff_.fail("cannot set up the image");
    row_.assign(colours_.bytes() == 0 ? 1 : colours_.bytes(), 0);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    std::memcpy(row_.data(), colours_.map(pixels), colours_.bytes());
    // The encoder's own flushes do not report a failed write: the channel does.
    if (TIFFWriteScanline(tiff_.get(), row_.data(), static_cast<uint32_t>(index), 0) < 0) {
      tiff_.fail("write failed");
    }
    tiff_.check();
  }
  void end() override { tiff_.close(); }

 private:
  Resolution resolution_;
  DocumentInfo info_;
  TiffOutput tiff_;
  ColourMap colours_;
  std::vector<uint8_t> row_;  // libtiff's encoder may modify the row it is given
};

// ---- Multipage ---------------------------------------------------------------------------

// Every page a directory of its own, its one strip the page's coded bytes appended piece by
// piece.
class TiffDocument : public DocumentWriter {
 public:
  TiffDocument(int fd, const std::string& name, const Resolution& resolution,
               const DocumentInfo& info, int pageCount)
      : resolution_(resolution), info_(info), pageCount_(pageCount), tiff_(fd, name) {}

  void addPage(const CodedPage& page) override {
    TIFF* tiff = tiff_.get();
    const bool ok = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_),
                                 static_cast<uint16_t>(pageCount_)) &&
                    setG4PageTags(tiff, page.width(), page.height(), resolution_, info_);
    if (!ok) tiff_.fail("cannot set up page " + std::to_string(pages_ + 1));
    page.copyCoded([&](const uint8_t* bytes, size_t count) {
      // Each piece is appended to the strip written so far.
      if (TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
          static_cast<tmsize_t>(count)) {
        tiff_.fail("write failed");
      }
    });
    if (TIFFWriteDirectory(tiff) != 1) tiff_.fail("write failed");
    tiff_.check();
    ++pages_;
  }

  void finish() override { tiff_.close(); }

 private:
  Resolution resolution_;
  DocumentInfo info_;
  int pageCount_;
  int pages_ = 0;
  TiffOutput tiff_;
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

std::unique_ptr<DocumentWriter> makeTiffDocument(int fd, const std::string& name,
                                                 const Resolution& resolution,
                                                 const DocumentInfo& info, int pageCount) {
  return std::make_unique<TiffDocument>(fd, name, resolution, info, pageCount);
}

}  // namespace mirl::tool
