#include "host/scratch_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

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

int openUnnamedFile(const std::string& folder) {
  // The name is given through /proc/self/fd: without it the file could never get one.
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool linkUnnamedFile(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

namespace {

// 0 when fd is now locked, EWOULDBLOCK when another descriptor holds the lock, else the
// errno of a file system that has no locks.
int tryLock(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

}  // namespace

bool holdTemporary(int fd) {
  // Where the file system has no locks, no sweep can take the file either (it removes only
  // what it could lock).
  const int result = tryLock(fd);
  return result != EWOULDBLOCK;
}

int makeHeldTemporary(std::string& pattern, int suffixLength) {
  const std::string original = pattern;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern = original;
    const int fd = ::mkostemps(pattern.data(), suffixLength, O_CLOEXEC);
    if (fd < 0) return -1;
    // A sweep of another run may have found the file between its making and its lock: it is
    // then locked by that run, or already gone; either way another name is taken.
    struct stat st {};
    if (!holdTemporary(fd)) {
      ::unlink(pattern.c_str());
    } else if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

void sweepStaleTemporaries(const std::string& folder,
                           const std::function<bool(const std::string&)>& ours) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  const std::string at = folder.empty() ? "." : folder;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(at).second) return;
  }
  DIR* dir = ::opendir(at.c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!ours(name)) continue;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    // Only a regular file that no descriptor holds, and still the one of that name.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && tryLock(fd) == 0 &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

int writeFully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

void writeAll(int fd, const void* data, size_t size, const std::string& name, const char* what) {
  if (const int error = writeFully(fd, data, size); error != 0) {
    throw HostError(name + ": " + what + ": " + std::strerror(error));
  }
}

}  // namespace mirl
