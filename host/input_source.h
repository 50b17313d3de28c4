// An input as the module and the host need it: a file that can be opened by name any number
// of times and read from any offset. A regular file (or a block device) is used where it is.
// Anything else (a pipe, a FIFO, a terminal, a socket, the `<(...)` of a shell, /dev/stdin,
// and "-" for standard input) can be read once only, so it is read whole first: into memory
// up to a limit, past it into a temporary file. The copy is an unlinked file reached through
// /proc/self/fd, so nothing is left behind on any exit path, a signal or a kill included.
//
// Waiting for data never blocks past a raised stop flag: a FIFO is opened without waiting for
// its writer, and every read is preceded by a poll that wakes at least every 100 ms.
#ifndef MIRL_HOST_INPUT_SOURCE_H
#define MIRL_HOST_INPUT_SOURCE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mirl {

class InputSource {
 public:
  // Copies of up to this many bytes stay in memory.
  static constexpr size_t kMemoryLimit = size_t{8} << 20;
  // The largest input the module can address (its offsets are 32-bit).
  static constexpr int64_t kLargestInput = INT32_MAX;

  // Opens `path`, "-" meaning standard input, and copies it when it cannot seek. Throws
  // HostError naming the input and the cause (LoadCancelled when stop was raised while
  // waiting for data).
  explicit InputSource(const std::string& path, const std::atomic<bool>* stop = nullptr,
                       size_t memoryLimit = kMemoryLimit);
  ~InputSource();
  InputSource(InputSource&& other) noexcept;
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;
  InputSource& operator=(InputSource&&) = delete;

  // The input as messages name it: the path as given, or "standard input" for "-".
  const std::string& name() const { return name_; }
  // What to open to read it: the path as given, or the copy's /proc/self/fd entry.
  const std::string& path() const { return path_; }
  // Whether the input was read whole into a copy, and whether that copy is on disk.
  bool copied() const { return fd_ >= 0; }
  bool spooledToDisk() const { return onDisk_; }

 private:
  std::string name_;
  std::string path_;
  int fd_ = -1;  // the copy, kept open for as long as path_ is used
  bool onDisk_ = false;
};

// Reads from fd into buffer, waiting in polls of at most 100 ms so that a raised stop flag is
// seen; returns the bytes read, 0 at the end, -1 with errno set on an error. Throws
// LoadCancelled when stop was raised.
long readWaiting(int fd, void* buffer, size_t count, const std::atomic<bool>* stop);

}  // namespace mirl

#endif  // MIRL_HOST_INPUT_SOURCE_H
