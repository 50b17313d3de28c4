#include "host/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host_error.h"

namespace mirl {

std::string scratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

int openScratchFile(const std::string& name) {
  const std::string folder = scratchFolder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/mirl-XXXXXX";
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    throw HostError(name + ": cannot make a temporary file in " + folder + ": " +
                    std::strerror(errno));
  }
  ::unlink(pattern.c_str());
  return fd;
}

void writeAll(int fd, const void* data, size_t size, const std::string& name, const char* what) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw HostError(name + ": " + what + ": " + std::strerror(errno));
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace mirl
