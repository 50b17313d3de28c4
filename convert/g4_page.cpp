/*
 * Codes one page as Group 4 through a TIFF writer into a scratch file, then finds the coded strip
 * in that file so its bytes can be copied out unchanged. G4Page passes begin, row and end to the
 * writer; end() then hands the descriptor to a CodedPage, which can also be opened on an existing
 * file. One object at a time owns the descriptor, and -1 marks one given away.
 */
#include "convert/g4_page.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "convert/output_formats.h"
#include "convert/writer_support.h"
#include "host/scratch_file.h"

namespace mirl::tool {
namespace {

constexpr size_t kCopyBytes = 64 * 1024;

std::string errnoText() {
  return std::strerror(errno);
}

}  // namespace

CodedPage::CodedPage(int fd, std::string name) : name_(std::move(name)), fd_(fd) {
  installTiffHandlers();
  // libtiff reads the header from where the descriptor stands, which the writer left at the
  // end of the file.
  const int copy = ::lseek(fd_, 0, SEEK_SET) == 0 ? ::dup(fd_) : -1;
  // TIFFClose closes the descriptor it was given, so libtiff gets a duplicate and fd_ stays open
  // for copyCoded.
  TIFF* tiff = copy >= 0 ? TIFFFdOpen(copy, name_.c_str(), "r") : nullptr;
  if (tiff == nullptr) {
    // A throwing constructor runs no destructor, so both descriptors are closed by hand.
    if (copy >= 0) ::close(copy);
    ::close(fd_);
    throw HostError(name_ + ": cannot read the coded page: " + lastTiffError());
  }
  uint32_t width = 0, height = 0;
  uint16_t compression = 0;
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const bool ok = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression) == 1 &&
                  compression == COMPRESSION_CCITTFAX4 && TIFFNumberOfStrips(tiff) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 1 &&
                  TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1;
  if (ok) {
    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
    // The arrays belong to libtiff and go with TIFFClose, so the values are copied out first.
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
  while (done < codedBytes_) {
    // 150000 coded bytes go out as 65536, 65536 and 18928 when no read comes back short; a short
    // read only moves done less far.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, codedBytes_ - done));
    const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(codedOffset_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw HostError(name_ + ": cannot read the coded page: " + errnoText());
    out(buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
  }
}

// name_ is declared before fd_, so it is already set when the scratch file is opened with it.
G4Page::G4Page(std::string name) : name_(std::move(name)), fd_(openScratchFile(name_)) {
  try {
    writer_ = makeTiffWriter(fd_, name_, Resolution{}, DocumentInfo{});
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

G4Page::~G4Page() {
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
  writer_.reset();
  // fd_ becomes -1 before the CodedPage is built, since that closes the descriptor even when its
  // constructor throws.
  coded_ = std::make_unique<CodedPage>(std::exchange(fd_, -1), name_);
}

}  // namespace mirl::tool
