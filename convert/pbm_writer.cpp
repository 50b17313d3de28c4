// PBM (P4): a short text header, then the rows packed eight pixels to a byte, 1 for black.
#include <string>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::tool {
namespace {

class PbmWriter : public RowSink {
 public:
  PbmWriter(int fd, const std::string& name) : channel_(fd, name) {}
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, true);
    const std::string header =
        "P4\n" + std::to_string(format.width) + " " + std::to_string(format.height) + "\n";
    channel_.write(header.data(), header.size());
    channel_.check();
  }
  void row(const uint8_t* pixels, int32_t /*index*/) override {
    if (!channel_.write(colours_.map(pixels), colours_.bytes())) channel_.check();
  }
  void end() override { channel_.flush(); }

 private:
  OutputChannel channel_;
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
