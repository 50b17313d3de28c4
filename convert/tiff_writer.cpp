// TIFF with CCITT Group 4 compression through libtiff, min-is-white as fax images have it
// (1 for black): one page written scanline by scanline, or the pages of a document (--merge)
// with their coded bytes copied as they are.
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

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
        setG4PageTags(tiff_, format.width, format.height, resolution_, info_) &&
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

// ---- Multipage ---------------------------------------------------------------------------

// Every page a directory of its own, its one strip the page's coded bytes appended piece by
// piece.
class TiffDocument : public DocumentWriter {
 public:
  TiffDocument(int fd, std::string name, const Resolution& resolution, const DocumentInfo& info,
               int pageCount)
      : name_(std::move(name)), resolution_(resolution), info_(info), pageCount_(pageCount) {
    tiff_ = openTiffWriter(fd, name_);
  }
  ~TiffDocument() override {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }

  void addPage(const CodedPage& page) override {
    const bool ok = TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                    TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_),
                                 static_cast<uint16_t>(pageCount_)) &&
                    setG4PageTags(tiff_, page.width(), page.height(), resolution_, info_);
    if (!ok) fail("cannot set up page " + std::to_string(pages_ + 1));
    page.copyCoded([&](const uint8_t* bytes, size_t count) {
      // Each piece is appended to the strip written so far.
      if (TIFFWriteRawStrip(tiff_, 0, const_cast<uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
          static_cast<tmsize_t>(count)) {
        fail("write failed");
      }
    });
    if (TIFFWriteDirectory(tiff_) != 1) fail("write failed");
    ++pages_;
  }

  void finish() override {
    TIFFClose(tiff_);
    tiff_ = nullptr;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    const std::string& why = lastTiffError();
    throw HostError(name_ + ": TIFF " + what + (why.empty() ? "" : ": " + why));
  }

  std::string name_;
  Resolution resolution_;
  DocumentInfo info_;
  int pageCount_;
  int pages_ = 0;
  TIFF* tiff_ = nullptr;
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
