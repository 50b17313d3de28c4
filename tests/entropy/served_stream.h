// A bit reader over a file served by the test kernel: the five reader fields in a record of
// their own, a zero-filled input buffer, and the file opened through the host kernel and
// positioned after a 24-byte header, as it is when decoding starts. The calls made while
// setting up are cleared, so the recorded calls are the reader's own.
#ifndef MIRL_TESTS_ENTROPY_SERVED_STREAM_H
#define MIRL_TESTS_ENTROPY_SERVED_STREAM_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "entropy/bit_reader.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {

struct ReaderState {
  uint8_t* inputBuffer;
  uint8_t bitMask;
  int32_t bytePosition;
  int32_t bufferSize;
  HostFile fileHandle;
};

inline constexpr int32_t kHeaderBytes = 24;

class ServedStream {
 public:
  ServedStream(TestKernel& kernel, const std::vector<uint8_t>& stream, int32_t bufferSize)
      : buffer_(static_cast<size_t>(bufferSize), 0) {
    std::vector<uint8_t> file(kHeaderBytes + stream.size(), 0xEE);
    std::copy(stream.begin(), stream.end(), file.begin() + kHeaderBytes);
    const std::string name = "stream-" + std::to_string(++serial_) + ".mirl";
    kernel.addFile(name, std::move(file));
    state.inputBuffer = buffer_.data();
    state.bufferSize = bufferSize;
    state.fileHandle = kernel.hostOpen(name);
    hkSeek(state.fileHandle, kHeaderBytes, HK_SEEK_SET);
    startBitReader(state);
    kernel.clearCalls();
  }
  ServedStream(const ServedStream&) = delete;
  ServedStream& operator=(const ServedStream&) = delete;

  // The next n bits as text, "0" and "1".
  std::string bits(int32_t n) {
    std::string out;
    for (int32_t i = 0; i < n; ++i) out += readBit(state) != 0 ? '1' : '0';
    return out;
  }

  ReaderState state{};

 private:
  std::vector<uint8_t> buffer_;
  static inline int serial_ = 0;
};

// The bits of bytes as text, most significant first.
inline std::string bitText(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    for (int i = 7; i >= 0; --i) out += ((b >> i) & 1) != 0 ? '1' : '0';
  }
  return out;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_ENTROPY_SERVED_STREAM_H
