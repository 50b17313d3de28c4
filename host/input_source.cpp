/*
 * Turns any input into a path that can be opened again. Regular files and block devices keep their
 * own path; other inputs are drained through readWaiting into a memfd, which moveToDisk swaps for
 * a scratch file once the limit is passed. The descriptor of the copy then belongs to the
 * InputSource, whose path is that descriptor's /proc entry, so the path works only while the
 * object lives and only within this process.
 */
#include "host/input_source.h"

#include "host/scratch_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/plugin_host.h"
#include "host/scratch_file.h"

namespace mirl {
namespace {

constexpr int kPollMilliseconds = 100;
constexpr size_t kChunk = 64 * 1024;

// Relaxed order is enough: the flag is only polled, and no other data is published through it.
bool stopRaised(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// Moves what the memory copy holds into a file on disk and closes the memory copy.
int moveToDisk(int memory, const std::string& name) {
  // On failure the disk file is closed here but the memory copy is left to the caller, which still
  // holds its descriptor. On success the disk offset is at the end, so later writes append.
  int disk = openScratchFile(name);
  std::vector<char> buffer(kChunk);
  if (::lseek(memory, 0, SEEK_SET) != 0) {
    ::close(disk);
    throw HostError(name + ": cannot read back the copy of the input: " + std::strerror(errno));
  }
  for (;;) {
    ssize_t n = ::read(memory, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(disk);
      throw HostError(name + ": cannot read back the copy of the input: " + std::strerror(saved));
    }
    if (n == 0) break;
    try {
      writeAll(disk, buffer.data(), static_cast<size_t>(n), name,
               "cannot keep a copy of the input");
    } catch (...) {
      ::close(disk);
      throw;
    }
  }
  ::close(memory);
  return disk;
}

}  // namespace

long readWaiting(int fd, void* buffer, size_t count, const std::atomic<bool>* stop) {
  for (;;) {
    if (stopRaised(stop)) throw LoadCancelled();
    pollfd waiting{fd, POLLIN, 0};
    // A timeout gives 0 and a signal gives EINTR; both go round again, which is where the stop
    // flag is looked at.
    int ready = ::poll(&waiting, 1, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

InputSource::InputSource(const std::string& path, const std::atomic<bool>* stop, size_t memoryLimit)
    : name_(path == "-" ? "standard input" : path), path_(path) {
  int in = -1;
  // Standard input is duplicated, so closing in later leaves descriptor 0 open.
  if (path == "-") {
    in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  } else {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, and cannot be stopped.
    do {
      in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR && !stopRaised(stop));
  }
  if (in < 0) {
    if (stopRaised(stop)) throw LoadCancelled();
    throw HostError(name_ + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int saved = errno;
    ::close(in);
    throw HostError(name_ + ": " + std::strerror(saved));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    throw HostError(name_ + ": is a folder");
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    ::close(in);
    // Standard input redirected from a file is read through its descriptor's /proc entry,
    // which opens the file itself again.
    if (path == "-") path_ = "/proc/self/fd/0";
    return;
  }
  // Reads wait in poll, so the descriptor itself may block.
  if (path != "-") {
    // Only a descriptor opened here is changed: the duplicate of standard input shares its status
    // flags with descriptor 0.
    int flags = ::fcntl(in, F_GETFL);
    if (flags >= 0) ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  }

  int copy = ::memfd_create("mirl-input", MFD_CLOEXEC);
  bool onDisk = false;
  try {
    // Done inside the try, so that in is closed if the scratch file cannot be made either.
    if (copy < 0) {
      copy = openScratchFile(name_);
      onDisk = true;
    }
    std::vector<char> buffer(kChunk);
    int64_t total = 0;
    for (;;) {
      long n = readWaiting(in, buffer.data(), buffer.size(), stop);
      if (n < 0) throw HostError(name_ + ": read failed: " + std::strerror(errno));
      if (n == 0) break;
      total += n;
      if (total > kLargestInput) {
        throw HostError(name_ + ": more than " + std::to_string(kLargestInput) +
                        " bytes, larger than a file in the format can be");
      }
      // total already counts the chunk just read, so the move happens before a write that would
      // pass the limit. With 8 MiB and full 64 KiB chunks, 128 chunks fit exactly and the 129th
      // goes to disk.
      if (!onDisk && static_cast<uint64_t>(total) > memoryLimit) {
        int disk = moveToDisk(copy, name_);
        copy = disk;
        onDisk = true;
      }
      writeAll(copy, buffer.data(), static_cast<size_t>(n), name_,
               "cannot keep a copy of the input");
    }
  } catch (...) {
    if (copy >= 0) ::close(copy);
    ::close(in);
    throw;
  }
  ::close(in);
  fd_ = copy;
  onDisk_ = onDisk;
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

InputSource::~InputSource() {
  if (fd_ >= 0) ::close(fd_);
}

InputSource::InputSource(InputSource&& other) noexcept
    : name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      onDisk_(other.onDisk_) {
  // The moved-from object must give up the descriptor, or its destructor would close the copy that
  // path_ still names.
  other.fd_ = -1;
}

}  // namespace mirl
