// PBM (P4): a short text header, then the rows packed eight pixels to a byte, 1 for black.
#include <cerrno>
#include <cstring>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

class PbmWriter : public RowSink {
 public:
  PbmWriter(int fd, std::string name) : name_(std::move(name)), file_(duplicateAsFile(fd, name_)) {}
  ~PbmWriter() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);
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

}  // namespace

// PBM has no place for a resolution or the document's information.
std::unique_ptr<RowSink> makePbmWriter(int fd, const std::string& name,
                                       const Resolution& /*resolution*/,
                                       const DocumentInfo& /*info*/) {
  return std::make_unique<PbmWriter>(fd, name);
}

}  // namespace mirl::tool
