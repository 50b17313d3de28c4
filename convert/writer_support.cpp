/*
 * Turns pixel rows into one-colour bits and carries output bytes to a descriptor, directly or
 * under libtiff. A write error becomes state in the channel instead of an exception, because
 * libtiff's C callbacks run in between; check() turns it into a HostError once control is back in
 * C++. TiffOutput hands libtiff the address of its channel, and the callbacks recover the channel
 * from that handle. Callers finish with flush() or close(), since a destructor reports nothing.
 */
#include "convert/writer_support.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "host/scratch_file.h"

namespace mirl::tool {

ColourMap::ColourMap(const RowFormat& format, bool oneMeansBlack) {
  const bool black0 = isBlack(format.palette[0]);
  const bool black1 = isBlack(format.palette[1]);
  // With value 0 white, value 1 black and oneMeansBlack, the masks are 0x00 and 0xFF, so bytes
  // pass unchanged; the opposite palette inverts them. Two entries of like darkness give a
  // constant row.
  mask0_ = (black0 == oneMeansBlack) ? 0xFF : 0x00;
  mask1_ = (black1 == oneMeansBlack) ? 0xFF : 0x00;
  bytes_ = static_cast<size_t>((format.width + 7) / 8);
  // Width 10 leaves 2 pixels in the last byte: 0xFF << 6, cut to eight bits, is 0xC0.
  last_ = static_cast<uint8_t>(format.width % 8 == 0 ? 0xFF : 0xFF << (8 - format.width % 8));
  out_.assign(bytes_ == 0 ? 1 : bytes_, 0);
}

// The result points into out_, so the next call overwrites it.
const uint8_t* ColourMap::map(const uint8_t* values) {
  for (size_t i = 0; i < bytes_; ++i) {
    const uint8_t v = values[i];
    out_[i] = static_cast<uint8_t>((v & mask1_) | (~v & mask0_));
  }
  // Where mask0_ is 0xFF, zero padding bits have just become ones.
  if (bytes_ > 0) out_[bytes_ - 1] &= last_;
  return out_.data();
}

OutputChannel::OutputChannel(int fd, std::string name, size_t bufferBytes)
    : fd_(fd), name_(std::move(name)), buffer_(bufferBytes == 0 ? 1 : bufferBytes) {}

bool OutputChannel::write(const void* data, size_t size) {
  if (error_ != 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (used_ + size > buffer_.size()) {
    // Buffered bytes must leave first, or a large block written directly would overtake them.
    if (!drain()) return false;
    // More than a buffer's worth goes out as it is.
    if (size >= buffer_.size()) {
      recordError(writeFully(fd_, bytes, size));
      return error_ == 0;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes, size);
  used_ += size;
  return true;
}

bool OutputChannel::drain() {
  if (error_ == 0 && used_ > 0) recordError(writeFully(fd_, buffer_.data(), used_));
  // Emptied even after a failure: the error is kept, so these bytes are never retried.
  used_ = 0;
  return error_ == 0;
}

void OutputChannel::flush() {
  drain();
  check();
}

void OutputChannel::check() const {
  if (error_ != 0) throw HostError(name_ + ": write failed: " + std::strerror(error_));
}

void OutputChannel::recordError(int error) {
  // A result of 0 leaves the channel good, so callers pass writeFully's result without testing it.
  if (error_ == 0) error_ = error;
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

namespace {

// libtiff's I/O on an OutputChannel: writes go straight through (libtiff buffers its strips
// itself), each failure recorded, and nothing is written after the first.
OutputChannel& channelOf(thandle_t handle) {
  return *static_cast<OutputChannel*>(handle);
}

tmsize_t tiffRead(thandle_t handle, void* data, tmsize_t size) {
  OutputChannel& channel = channelOf(handle);
  tmsize_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::read(channel.fd(), static_cast<char*>(data) + done, static_cast<size_t>(size - done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

tmsize_t tiffWrite(thandle_t handle, void* data, tmsize_t size) {
  OutputChannel& channel = channelOf(handle);
  if (channel.failed()) return -1;
  channel.recordError(writeFully(channel.fd(), data, static_cast<size_t>(size)));
  return channel.failed() ? -1 : size;
}

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  OutputChannel& channel = channelOf(handle);
  const off_t at = ::lseek(channel.fd(), static_cast<off_t>(offset), whence);
  if (at < 0) {
    // Recording this also stops later writes, which would otherwise land at the wrong offset.
    channel.recordError(errno);
    return static_cast<toff_t>(-1);
  }
  return static_cast<toff_t>(at);
}

int tiffClose(thandle_t /*handle*/) {
  return 0;  // the descriptor is the caller's
}

toff_t tiffSize(thandle_t handle) {
  struct stat st {};
  return ::fstat(channelOf(handle).fd(), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

int tiffMap(thandle_t /*handle*/, void** /*base*/, toff_t* /*size*/) {
  // Zero tells libtiff that no mapping exists, so it reads through tiffRead.
  return 0;
}

void tiffUnmap(thandle_t /*handle*/, void* /*base*/, toff_t /*size*/) {}

}  // namespace

// tiffWrite bypasses the channel's buffer, so one byte is enough.
TiffOutput::TiffOutput(int fd, std::string name) : channel_(fd, std::move(name), 1) {
  installTiffHandlers();
  // "m": no memory mapping, every byte through the procedures above.
  tiff_ = TIFFClientOpen(channel_.name().c_str(), "wm", &channel_, tiffRead, tiffWrite, tiffSeek,
                         tiffClose, tiffSize, tiffMap, tiffUnmap);
  if (tiff_ == nullptr) {
    channel_.check();
    throw HostError(channel_.name() + ": cannot start the TIFF writer: " + lastTiffError());
  }
}

TiffOutput::~TiffOutput() {
  if (tiff_ != nullptr) TIFFClose(tiff_);
}

void TiffOutput::close() {
  // TIFFClose says nothing of the directory it writes: TIFFFlush writes it and tells.
  const bool flushed = TIFFFlush(tiff_) == 1;
  TIFFClose(tiff_);
  // Cleared before anything can throw, so the destructor does not close the handle twice.
  tiff_ = nullptr;
  channel_.check();
  if (!flushed) fail("write failed");
}

void TiffOutput::fail(const std::string& what) const {
  // A failed write is the root cause, so it takes precedence over libtiff's message.
  channel_.check();
  const std::string& why = lastTiffError();
  throw HostError(channel_.name() + ": TIFF " + what + (why.empty() ? "" : ": " + why));
}

}  // namespace mirl::tool
