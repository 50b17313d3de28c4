/*
 * Checks what a path refers to before opening it, then lets the module judge the file through the
 * host kernel and reads the header again for its switches. The watch in force around those calls
 * supplies the errno that their results do not carry. The status stays CannotOpen until the format
 * verdict is reached, so an earlier return has only its reason, and where known its errno, to set.
 */
#include "host/identification.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "abi/host_kernel.h"
#include "host/watched_kernel.h"

namespace mirl {

Identification identify(const FilterModule& module, const std::string& path) {
  Identification out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.error = errno;
    out.reason = std::strerror(out.error);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    out.reason = "is a folder";
    return out;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    // Opening a FIFO would wait for its writer, and what cannot seek cannot be decoded
    // where it is: such inputs are read whole through an InputSource first.
    out.reason = "is a pipe, FIFO or device, which cannot be decoded in place";
    return out;
  }
  LoadWatch watch;
  WatchScope scope(watch);
  HostFile file = hkOpen(path.c_str(), HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (file < 0) {
    // EIO stands in when the watch holds no errno, so the reason is never the text of errno 0.
    out.error = watch.savedErrno != 0 ? watch.savedErrno : EIO;
    out.reason = std::strerror(out.error);
    return out;
  }
  FileSummary& s = out.summary;
  InfoRequest request{file, &s.info};
  int32_t result = module.info()(&request);
  uint8_t bytes[kHeaderSize] = {};
  bool headerRead = false;
  if (result == MIRL_INFO_THIS_FORMAT) {
    // fltInfo was given this handle and may have moved its offset.
    hkSeek(file, 0, HK_SEEK_SET);
    headerRead = hkRead(file, bytes, kHeaderSize) == kHeaderSize;
  }
  hkClose(file);
  // Tested before the verdict: a failed read could otherwise pass for a file of another format.
  if (watch.ioErrno != 0) {
    out.reason = std::string(watch.ioWhat) + " failed: " + std::strerror(watch.ioErrno);
    return out;
  }
  if (result != MIRL_INFO_THIS_FORMAT || !headerRead) {
    out.status = IdentifyStatus::NotThisFormat;
    out.reason = std::string("not a ") + kFormatName + " file";
    return out;
  }
  out.status = IdentifyStatus::InFormat;
  const FileHeader header = parseHeader(bytes);
  s.flags = header.flags;
  s.polarity = s.flags & kPolarityBits;
  s.codingVariant = header.codingVariant;
  s.tier3Width = tier3WidthFromFlags(s.flags);
  s.fileSize = static_cast<int64_t>(st.st_size);
  return out;
}

}  // namespace mirl
