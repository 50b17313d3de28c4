#include "host/watched_kernel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "host/kernel_services.h"

namespace mirl {
namespace {

thread_local LoadWatch* tWatch = nullptr;

// The pseudo-random stream every read gets once a read has found nothing left of the file.
constexpr uint64_t kPastEndContinuation = 0x5EED;

// Byte i of a continuation: all zero bits for continuation 0, otherwise a pseudo-random byte
// stream (splitmix64 of the continuation's number and the byte's index).
uint8_t continuationByte(uint64_t continuation, uint64_t i) {
  if (continuation == 0) return 0x00;
  uint64_t z = continuation * 0x9E3779B97F4A7C15ULL + (i / 8 + 1) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (i % 8)));
}

HostFile watchedOpen(const char* name, int32_t access, int32_t permission) {
  HostFile file = hkPosixServices()->open(name, access, permission);
  if (tWatch != nullptr) {
    if (file < 0) {
      tWatch->savedErrno = errno;
    } else if (tWatch->file < 0) {
      tWatch->file = file;
    }
  }
  return file;
}

// As the POSIX kernel's read, but a failed read is told apart from the end of the file.
int32_t watchedRead(HostFile file, void* destination, int32_t count) {
  LoadWatch* watch = tWatch;
  if (watch == nullptr || file != watch->file) {
    return hkPosixServices()->read(file, destination, count);
  }
  int32_t got = 0;
  if (count > 0 && destination != nullptr) {
    auto* out = static_cast<char*>(destination);
    while (got < count) {
      ssize_t n = ::read(file, out + got, static_cast<size_t>(count - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && watch->ioErrno == 0) {
        watch->ioErrno = errno;
        watch->ioWhat = "read";
      }
      if (n <= 0) break;
      got += static_cast<int32_t>(n);
    }
  }
  if (count <= 0) return got;
  watch->bytesRead += got;
  if (got >= count) return got;
  if (!watch->shortRead) {
    watch->shortRead = true;
    watch->rowsBeforeShort = watch->rowsDelivered;
    watch->bytesBeforeShort = watch->bytesRead - std::max<int32_t>(got, 0);
    watch->shortGot = std::max<int32_t>(got, 0);
  }
  if (got <= 0 && !watch->readPastEnd) {
    watch->readPastEnd = true;
    watch->rowsBeforeEnd = watch->rowsDelivered;
  }
  if (destination == nullptr) return got;
  auto* bytes = static_cast<uint8_t*>(destination);
  if (watch->readPastEnd) {
    // The rows decoded from here on depend on nothing but the host's bytes, and no face keeps
    // them: it gives rows of pixel value 1 instead. But the module decodes on until its last
    // row or a terminator, and a buffer it replays can keep it busy for hours (an all-zero
    // block under run models that have learned 1 and 1 gives one H mode per two pixels over
    // a whole 65535 x 65535 page). Random bits soon walk into an escape or an end-of-stream
    // symbol that ends the stream, so that is what it gets.
    for (int32_t i = 0; i < count; ++i) {
      bytes[i] = continuationByte(kPastEndContinuation, watch->pastEndAt++);
    }
  } else if (watch->continuePastEnd) {
    for (int32_t i = std::max<int32_t>(got, 0); i < count; ++i) {
      bytes[i] = continuationByte(watch->continuation, watch->continuationAt++);
    }
  }
  return got;
}

int32_t watchedSeek(HostFile file, int32_t offset, int32_t origin) {
  int32_t at = hkPosixServices()->seek(file, offset, origin);
  LoadWatch* watch = tWatch;
  if (at < 0 && watch != nullptr && file == watch->file && watch->ioErrno == 0) {
    watch->ioErrno = errno != 0 ? errno : EIO;
    watch->ioWhat = "seek";
  }
  return at;
}

int32_t watchedClose(HostFile file) {
  // The handle number may be reused by the next open; stop watching it once it is closed.
  if (tWatch != nullptr && file == tWatch->file) tWatch->file = -2;
  return hkPosixServices()->close(file);
}

HostKernelServices makeWatchedServices() {
  HostKernelServices services = *hkPosixServices();
  services.open = watchedOpen;
  services.read = watchedRead;
  services.seek = watchedSeek;
  services.close = watchedClose;
  return services;
}

}  // namespace

void installWatchedServices() {
  static const HostKernelServices kWatched = makeWatchedServices();
  static std::once_flag once;
  std::call_once(once, [] { hkInstallServices(&kWatched); });
}

WatchScope::WatchScope(LoadWatch& watch) : previous_(tWatch) {
  tWatch = &watch;
}

WatchScope::~WatchScope() {
  tWatch = previous_;
}

}  // namespace mirl
