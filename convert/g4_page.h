// A page coded with CCITT Group 4 by libtiff's encoder into a single-page TIFF file, and its
// coded bytes read back where the encoder put them, for the documents that join pages.
#ifndef MIRL_CONVERT_G4_PAGE_H
#define MIRL_CONVERT_G4_PAGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/plugin_host.h"

namespace mirl::tool {

// A page's Group 4 bytes (min-is-white: 1 codes black, leftmost pixel in the most significant
// bit) where libtiff's encoder put them: the one strip of a single-page TIFF file.
class CodedPage {
 public:
  // Reads the strip's place from the TIFF open on fd (which the page then owns and closes);
  // throws HostError naming `name`.
  CodedPage(int fd, std::string name);
  // Opens the TIFF file at path.
  static CodedPage open(const std::string& path);
  ~CodedPage();
  CodedPage(CodedPage&& other) noexcept;
  CodedPage(const CodedPage&) = delete;
  CodedPage& operator=(const CodedPage&) = delete;
  CodedPage& operator=(CodedPage&&) = delete;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint64_t codedBytes() const { return codedBytes_; }
  // Hands the coded bytes out in order, in pieces of at most 64 KiB; throws HostError.
  void copyCoded(const std::function<void(const uint8_t*, size_t)>& out) const;

 private:
  std::string name_;
  int fd_ = -1;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint64_t codedOffset_ = 0;
  uint64_t codedBytes_ = 0;
};

// Rows in, a CodedPage out: the page is coded into a temporary file that goes with the page.
class G4Page : public RowSink {
 public:
  explicit G4Page(std::string name);  // `name` is used in messages; throws HostError
  ~G4Page() override;
  G4Page(const G4Page&) = delete;
  G4Page& operator=(const G4Page&) = delete;

  void begin(const RowFormat& format) override;
  void row(const uint8_t* pixels, int32_t index) override;
  void end() override;                                // completes the page
  const CodedPage& coded() const { return *coded_; }  // after end()

 private:
  std::string name_;
  int fd_ = -1;
  std::unique_ptr<RowSink> writer_;
  std::unique_ptr<CodedPage> coded_;
};

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_G4_PAGE_H
