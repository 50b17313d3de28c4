#include "convert/writer_support.h"

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace mirl::tool {

ColourMap::ColourMap(const RowFormat& format, bool oneMeansBlack) {
  const bool black0 = isBlack(format.palette[0]);
  const bool black1 = isBlack(format.palette[1]);
  mask0_ = (black0 == oneMeansBlack) ? 0xFF : 0x00;
  mask1_ = (black1 == oneMeansBlack) ? 0xFF : 0x00;
  bytes_ = static_cast<size_t>((format.width + 7) / 8);
  last_ = static_cast<uint8_t>(format.width % 8 == 0 ? 0xFF : 0xFF << (8 - format.width % 8));
  out_.assign(bytes_ == 0 ? 1 : bytes_, 0);
}

const uint8_t* ColourMap::map(const uint8_t* values) {
  for (size_t i = 0; i < bytes_; ++i) {
    const uint8_t v = values[i];
    out_[i] = static_cast<uint8_t>((v & mask1_) | (~v & mask0_));
  }
  if (bytes_ > 0) out_[bytes_ - 1] &= last_;
  return out_.data();
}

FILE* duplicateAsFile(int fd, const std::string& name) {
  const int copy = ::dup(fd);
  FILE* file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
  if (file == nullptr) {
    const int saved = errno;
    if (copy >= 0) ::close(copy);
    throw HostError(name + ": cannot write: " + std::strerror(saved));
  }
  return file;
}

void closeChecked(FILE*& file, const std::string& name) {
  bool bad = std::ferror(file) != 0;
  int savedErrno = errno;
  if (std::fclose(file) != 0 && !bad) {
    bad = true;
    savedErrno = errno;
  }
  file = nullptr;
  if (bad) throw HostError(name + ": write failed: " + std::strerror(savedErrno));
}

namespace {

thread_local std::string tTiffError;

void onTiffError(const char* module, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  tTiffError = module != nullptr ? std::string(module) + ": " + buffer : buffer;
}

}  // namespace

void installTiffHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(onTiffError);
    TIFFSetWarningHandler(nullptr);
  });
}

const std::string& lastTiffError() {
  return tTiffError;
}

TIFF* openTiffWriter(int fd, const std::string& name) {
  installTiffHandlers();
  const int copy = ::dup(fd);
  TIFF* tiff = copy >= 0 ? TIFFFdOpen(copy, name.c_str(), "w") : nullptr;
  if (tiff == nullptr) {
    if (copy >= 0) ::close(copy);
    throw HostError(name + ": cannot start the TIFF writer: " + lastTiffError());
  }
  return tiff;
}

}  // namespace mirl::tool
