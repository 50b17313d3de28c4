// PDF: each page an image XObject holding the page's Group 4 bytes as they are
// (CCITTFaxDecode), coded by libtiff's encoder first (g4_page.h), so that a PDF is as small as
// the TIFF. One page through makePdfWriter, a document of pages through makePdfDocument.
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "convert/documents.h"
#include "convert/output_formats.h"
#include "convert/writer_support.h"
#include "host/scratch_file.h"

namespace mirl::tool {
namespace {

// A number of points or dots per inch as PDF and messages show it: up to four decimals, no
// trailing zeros.
std::string decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  std::string s = buffer;
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// Objects: 1 the catalogue, 2 the page tree (written last, when the pages are known), then
// three per page: the page, its content stream and its image, and last the Info dictionary. Each
// image is the page's Group 4 bytes as a CCITTFaxDecode stream; the page is the image's size at the
// resolution.
class PdfDocument : public DocumentWriter {
 public:
  PdfDocument(int fd, std::string name, const Resolution& resolution, const DocumentInfo& info)
      : name_(std::move(name)), resolution_(resolution), info_(info), channel_(fd, name_) {
    // The second line's bytes above 127 mark the file as binary for tools that guess.
    put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    beginObject(1);
    put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
  }
  void addPage(const CodedPage& page) override {
    const int first = 3 + 3 * static_cast<int>(pageObjects_.size());
    const std::string width = decimal(page.width() * 72.0 / resolution_.x);
    const std::string height = decimal(page.height() * 72.0 / resolution_.y);
    pageObjects_.push_back(first);

    beginObject(first);
    put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
        "] /Resources << /XObject << /Im0 " + std::to_string(first + 2) + " 0 R >> >> /Contents " +
        std::to_string(first + 1) + " 0 R >>\nendobj\n");

    const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
    beginObject(first + 1);
    put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
        "endstream\nendobj\n");

    const std::string columns = std::to_string(page.width());
    const std::string rows = std::to_string(page.height());
    beginObject(first + 2);
    put("<< /Type /XObject /Subtype /Image /Width " + columns + " /Height " + rows +
        " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode"
        " /DecodeParms << /K -1 /Columns " +
        columns + " /Rows " + rows + " /BlackIs1 false >> /Length " +
        std::to_string(page.codedBytes()) + " >>\nstream\n");
    page.copyCoded([&](const uint8_t* bytes, size_t count) { write(bytes, count); });
    put("\nendstream\nendobj\n");
    channel_.check();
  }

  void finish() override {
    beginObject(2);
    std::string kids;
    for (int object : pageObjects_) kids += std::to_string(object) + " 0 R ";
    put("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageObjects_.size()) +
        " >>\nendobj\n");
    const int infoObject = static_cast<int>(offsets_.size());
    beginObject(infoObject);
    put("<< /Producer " + pdfString(softwareName()) + " /CreationDate " +
        pdfString(pdfDate(info_.created)) + " >>\nendobj\n");

    const uint64_t xref = written_;
    const size_t objects = offsets_.size();
    put("xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f\r\n");
    for (size_t i = 1; i < objects; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n",
                    static_cast<unsigned long long>(offsets_[i]));
      put(entry);
    }
    put("trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R /Info " +
        std::to_string(infoObject) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    channel_.flush();
  }

 private:
  void beginObject(int number) {
    if (offsets_.size() <= static_cast<size_t>(number)) offsets_.resize(number + 1, 0);
    offsets_[number] = written_;
    put(std::to_string(number) + " 0 obj\n");
  }
  void put(const std::string& text) {
    write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void write(const uint8_t* bytes, size_t count) {
    if (!channel_.write(bytes, count)) channel_.check();
    written_ += count;
  }

  // A PDF literal string: parentheses and backslashes escaped.
  static std::string pdfString(const std::string& text) {
    std::string out = "(";
    for (char c : text) {
      if (c == '(' || c == ')' || c == '\\') out += '\\';
      out += c;
    }
    return out + ")";
  }

  std::string name_;
  Resolution resolution_;
  DocumentInfo info_;
  OutputChannel channel_;
  uint64_t written_ = 0;
  std::vector<uint64_t> offsets_;  // by object number; 0 is the free list's head
  std::vector<int> pageObjects_;
};

// `mirl convert --format pdf`: a document of one page, written when the page is complete.
class PdfWriter : public RowSink {
 public:
  PdfWriter(int fd, const std::string& name, const Resolution& resolution, const DocumentInfo& info)
      : page_(name + " (its page coded in a temporary file in " + scratchFolder() + ")"),
        document_(fd, name, resolution, info) {}
  void begin(const RowFormat& format) override { page_.begin(format); }
  void row(const uint8_t* pixels, int32_t index) override { page_.row(pixels, index); }
  void end() override {
    page_.end();
    document_.addPage(page_.coded());
    document_.finish();
  }

 private:
  G4Page page_;
  PdfDocument document_;
};

}  // namespace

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
