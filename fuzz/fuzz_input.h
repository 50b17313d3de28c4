// Reading the fuzz input: little-endian fields from a byte span, zero past its end.
#ifndef MIRL_FUZZ_FUZZ_INPUT_H
#define MIRL_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace mirl::fuzz {

inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Bytes of the input taken in order; zero once they run out.
struct ByteSource {
  const uint8_t* data;
  size_t size;
  size_t next = 0;

  bool empty() const { return next >= size; }
  uint8_t byte() { return next < size ? data[next++] : 0; }
  uint16_t le16() {
    uint16_t low = byte();
    return static_cast<uint16_t>(low | byte() << 8);
  }
};

}  // namespace mirl::fuzz

#endif  // MIRL_FUZZ_FUZZ_INPUT_H
