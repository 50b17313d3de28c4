/*
 * Codes pages of pixel rows as Group 4 data and joins the coded pages into a TIFF or PDF without
 * decoding them again. A G4Page takes begin, row and end calls, has the TIFF writer code the page
 * into an unlinked temporary file, then hands its descriptor to a CodedPage. The CodedPage finds
 * the single strip and streams its bytes through copyCoded. The document writers take such pages
 * through addPage, in page order, and are complete only after finish. PdfWriter runs both steps
 * for a document of one page.
 */
#include "convert/documents.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

constexpr size_t kCopyBytes = 64 * 1024;

std::string errnoText() {
  return std::strerror(errno);
}

// A file in the temporary folder, unlinked at once: it goes when its descriptor is closed,
// also when the process is killed.
int anonymousFile(const std::string& name) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  std::string pattern = (folder / "mirl-page-XXXXXX").string();
  // mkstemp fills in the six X in place, so the pattern must be a writable string; afterwards it
  // holds the real name, which unlink needs.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw HostError(name + ": cannot make a temporary file: " + errnoText());
  ::unlink(pattern.c_str());
  return fd;
}

// A number of points or dots per inch as PDF and messages show it: up to four decimals, no
// trailing zeros.
std::string decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string s = buffer;
  // The decimal point stops the trimming, so zeros of the whole part survive: 100.0000 becomes
  // "100." and then "100", while 595.2750 becomes "595.275".
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// ---- TIFF ----------------------------------------------------------------------------------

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
    // Still open here only when finish was not reached, for example after an exception.
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }

  void addPage(const CodedPage& page) override {
    // The tags describe data that is already coded, so they must match it: one strip holding the
    // full height, and 0 for white. They are set before the first strip bytes because libtiff
    // fixes the layout once writing starts. Page numbers count from 0, so the second of five pages
    // is stored as 1 and 5. The chain stops at the first tag that is refused.
    const bool ok =
        TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
        TIFFSetField(tiff_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(pages_),
                     static_cast<uint16_t>(pageCount_)) &&
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width())) &&
        TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height())) &&
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1) &&
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
        TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height())) &&
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(resolution_.x)) &&
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(resolution_.y)) &&
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) && setDocumentTags(tiff_, info_);
    if (!ok) fail("cannot set up page " + std::to_string(pages_ + 1));
    page.copyCoded([&](const uint8_t* bytes, size_t count) {
      // Each piece is appended to the strip written so far.
      if (TIFFWriteRawStrip(tiff_, 0, const_cast<uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
          static_cast<tmsize_t>(count)) {
        fail("write failed");
      }
    });
    // This ends the page's directory and begins an empty one, which is why addPage sets each tag
    // again. The counter moves only after success, so pages_ + 1 names the page being worked on in
    // messages.
    if (TIFFWriteDirectory(tiff_) != 1) fail("write failed");
    ++pages_;
  }

  void finish() override {
    TIFFClose(tiff_);
    // Cleared so that the destructor does not close the handle a second time.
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

// ---- PDF -----------------------------------------------------------------------------------

// Objects: 1 the catalogue, 2 the page tree (written last, when the pages are known), then
// three per page: the page, its content stream and its image, and last the Info dictionary. Each
// image is the page's Group 4 bytes as a CCITTFaxDecode stream; the page is the image's size at the
// resolution.
class PdfDocument : public DocumentWriter {
 public:
  PdfDocument(int fd, std::string name, const Resolution& resolution, const DocumentInfo& info)
      : name_(std::move(name)),
        resolution_(resolution),
        info_(info),
        file_(duplicateAsFile(fd, name_)) {
    // The second line's bytes above 127 mark the file as binary for tools that guess.
    put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // The catalogue can be written first because number 2 is reserved for the page tree, although
    // that object follows much later.
    beginObject(1);
    put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  }
  ~PdfDocument() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  void addPage(const CodedPage& page) override {
    // The first page gets objects 3, 4 and 5, the second 6, 7 and 8. The size must be read before
    // this page is added to the list.
    const int first = 3 + 3 * static_cast<int>(pageObjects_.size());
    // PDF measures in points of 1/72 inch: 2550 pixels at 300 dots per inch make 612 points.
    const std::string width = decimal(page.width() * 72.0 / resolution_.x);
    const std::string height = decimal(page.height() * 72.0 / resolution_.y);
    pageObjects_.push_back(first);

    beginObject(first);
    put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
        "] /Resources << /XObject << /Im0 " + std::to_string(first + 2) + " 0 R >> >> /Contents " +
        std::to_string(first + 1) + " 0 R >>\nendobj\n");

    // PDF draws an image into a square of one unit, so the matrix scales it to the full page size;
    // q and Q keep that scaling from outliving the drawing.
    const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
    beginObject(first + 1);
    put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
        "endstream\nendobj\n");

    const std::string columns = std::to_string(page.width());
    const std::string rows = std::to_string(page.height());
    beginObject(first + 2);
    // K -1 selects Group 4. With BlackIs1 false the decoder gives 0 for black, which is also black
    // in DeviceGray. The length goes out ahead of the data, so copyCoded must deliver exactly
    // codedBytes() bytes; the line break before endstream is not counted.
    put("<< /Type /XObject /Subtype /Image /Width " + columns + " /Height " + rows +
        " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode"
        " /DecodeParms << /K -1 /Columns " +
        columns + " /Rows " + rows + " /BlackIs1 false >> /Length " +
        std::to_string(page.codedBytes()) + " >>\nstream\n");
    page.copyCoded([&](const uint8_t* bytes, size_t count) { write(bytes, count); });
    put("\nendstream\nendobj\n");
  }

  void finish() override {
    beginObject(2);
    std::string kids;
    for (int object : pageObjects_) kids += std::to_string(object) + " 0 R ";
    put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageObjects_.size()) +
        " >>\nendobj\n");
    // The table's size is the next free number: after two pages it covers 0 to 8, so Info becomes
    // object 9. It must be read after the last page and before beginObject enlarges the table.
    const int infoObject = static_cast<int>(offsets_.size());
    beginObject(infoObject);
    put("<< /Producer " + pdfString(softwareName()) + " /CreationDate " +
        pdfString(pdfDate(info_.created)) + " >>\nendobj\n");

    // Taken before the table is written, since put moves written_ on and startxref must point at
    // the word xref.
    const uint64_t xref = written_;
    const size_t objects = offsets_.size();
    put("xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f\r\n");
    for (size_t i = 1; i < objects; ++i) {
      char entry[32];
      // Each entry must be exactly 20 bytes, counting the two-byte line end, because readers find
      // an object's entry by multiplying its number.
      std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n",
                    static_cast<unsigned long long>(offsets_[i]));
      put(entry);
    }
    put("trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R /Info " +
        std::to_string(infoObject) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    closeChecked(file_, name_);
  }

 private:
  void beginObject(int number) {
    // Objects may start out of number order: object 3 makes room for object 2, whose offset stays
    // 0 until finish writes it.
    if (offsets_.size() <= static_cast<size_t>(number)) offsets_.resize(number + 1, 0);
    offsets_[number] = written_;
    put(std::to_string(number) + " 0 obj\n");
  }
  void put(const std::string& text) {
    write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void write(const uint8_t* bytes, size_t count) {
    if (std::fwrite(bytes, 1, count, file_) != count) {
      throw HostError(name_ + ": write failed: " + errnoText());
    }
    // Offsets come from this count rather than from the file position, so all output has to pass
    // through here or the cross-reference table would point to the wrong places.
    written_ += count;
  }

  // A PDF literal string: parentheses and backslashes escaped.
  static std::string pdfString(const std::string& text) {
    std::string out = "(";
    for (char c : text) {
      // For example, a(b becomes (a\(b) with its enclosing parentheses.
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  }

  std::string name_;
  Resolution resolution_;
  DocumentInfo info_;
  FILE* file_;
  uint64_t written_ = 0;
  std::vector<uint64_t> offsets_;  // by object number; 0 is the free list's head
  std::vector<int> pageObjects_;
};

// `mirl convert --format pdf`: a document of one page, written when the page is complete.
class PdfWriter : public RowSink {
 public:
  PdfWriter(int fd, const std::string& name, const Resolution& resolution, const DocumentInfo& info)
      : page_(name), document_(fd, name, resolution, info) {}
  void begin(const RowFormat& format) override { page_.begin(format); }
  void row(const uint8_t* pixels, int32_t index) override { page_.row(pixels, index); }
  void end() override {
    // The order matters: the coded page exists only after page_.end(), and the PDF needs its byte
    // count before the image data.
    page_.end();
    document_.addPage(page_.coded());
    document_.finish();
  }

 private:
  G4Page page_;
  PdfDocument document_;
};

}  // namespace

// ---- Pages ---------------------------------------------------------------------------------

CodedPage::CodedPage(int fd, std::string name) : name_(std::move(name)), fd_(fd) {
  installTiffHandlers();
  // libtiff reads the header from where the descriptor stands, which the writer left at the
  // end of the file.
  const int copy = ::lseek(fd_, 0, SEEK_SET) == 0 ? ::dup(fd_) : -1;
  // TIFFClose closes the descriptor it was given, so libtiff gets a duplicate and fd_ stays usable
  // for copyCoded. The two share one file position, so the seek serves both.
  TIFF* tiff = copy >= 0 ? TIFFFdOpen(copy, name_.c_str(), "r") : nullptr;
  // A constructor that throws gets no destructor call, so both failure paths here close fd_
  // themselves. The caller has given the descriptor away in either case.
  if (tiff == nullptr) {
    if (copy >= 0) ::close(copy);
    ::close(fd_);
    throw HostError(name_ + ": cannot read the coded page: " + lastTiffError());
  }
  uint32_t width = 0, height = 0;
  uint16_t compression = 0;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  // The strip count is tested before the arrays are fetched, so that element 0 describes the whole
  // page.
  const bool ok = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression) == 1 &&
                  compression == COMPRESSION_CCITTFAX4 && TIFFNumberOfStrips(tiff) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1;
  if (ok) {
    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
    // The arrays belong to libtiff and go with TIFFClose, so their values are copied first.
    codedOffset_ = offsets[0];
    codedBytes_ = counts[0];
  }
  TIFFClose(tiff);
  if (!ok) {
    ::close(fd_);
    throw HostError(name_ + ": the coded page is not one Group 4 strip");
  }
}

CodedPage CodedPage::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw HostError(path + ": cannot open: " + errnoText());
  return CodedPage(fd, path);
}

CodedPage::~CodedPage() {
  if (fd_ >= 0) ::close(fd_);
}

CodedPage::CodedPage(CodedPage&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      width_(other.width_),
      height_(other.height_),
      codedOffset_(other.codedOffset_),
      codedBytes_(other.codedBytes_) {}

void CodedPage::copyCoded(const std::function<void(const uint8_t*, size_t)>& out) const {
  std::vector<uint8_t> buffer(kCopyBytes);
  uint64_t done = 0;
  // Ends normally only when all codedBytes_ bytes were handed out; PdfDocument relies on this,
  // having already written the length. A strip of 150000 bytes arrives as 65536, 65536 and 18928
  // when no read comes up short.
  while (done < codedBytes_) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, codedBytes_ - done));
    // pread takes its own offset and leaves the file position alone, so a page can be copied more
    // than once.
    const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(codedOffset_ + done));
    // Interrupted by a signal before any data arrived: the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw HostError(name_ + ": cannot read the coded page: " + errnoText());
    out(buffer.data(), static_cast<size_t>(got));
    // Advances by what was read, not by what was asked for, so a short read loses nothing.
    done += static_cast<uint64_t>(got);
  }
}

G4Page::G4Page(std::string name) : name_(std::move(name)), fd_(anonymousFile(name_)) {
  try {
    // Default resolution and document info are enough, as only the coded strip is used from this
    // file; the final document writes its own.
    writer_ = makeTiffWriter(fd_, name_, Resolution{}, DocumentInfo{});
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

G4Page::~G4Page() {
  // The writer works on fd_, so it has to go before the descriptor is closed.
  writer_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void G4Page::begin(const RowFormat& format) {
  writer_->begin(format);
}

void G4Page::row(const uint8_t* pixels, int32_t index) {
  writer_->row(pixels, index);
}

void G4Page::end() {
  writer_->end();
  // The writer must be finished and gone before the file is read back. From here on begin and row
  // must not be called, as writer_ is null.
  writer_.reset();
  // Ownership leaves fd_ before the CodedPage is built. If its constructor throws it has closed
  // the descriptor, and the -1 left here prevents a second close.
  coded_ = std::make_unique<CodedPage>(std::exchange(fd_, -1), name_);
}

// ---- Factories -----------------------------------------------------------------------------

std::unique_ptr<DocumentWriter> makeTiffDocument(int fd, const std::string& name,
                                                 const Resolution& resolution,
                                                 const DocumentInfo& info, int pageCount) {
  return std::make_unique<TiffDocument>(fd, name, resolution, info, pageCount);
}

// The page count is not needed: finish writes the number of pages actually added.
std::unique_ptr<DocumentWriter> makePdfDocument(int fd, const std::string& name,
                                                const Resolution& resolution,
                                                const DocumentInfo& info, int /*pageCount*/) {
  return std::make_unique<PdfDocument>(fd, name, resolution, info);
}

std::unique_ptr<RowSink> makePdfWriter(int fd, const std::string& name,
                                       const Resolution& resolution, const DocumentInfo& info) {
  return std::make_unique<PdfWriter>(fd, name, resolution, info);
}

}  // namespace mirl::tool
