// The bit writer: the encoder's side of the bit reader. Bits are packed most significant
// first; the last byte is padded with zero bits.
#ifndef MIRL_ENTROPY_BIT_WRITER_H
#define MIRL_ENTROPY_BIT_WRITER_H

#include <cstdint>
#include <vector>

namespace mirl {

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint8_t mask = 0;  // the bit the next write sets in bytes.back(); 0: start a new byte
  uint64_t bitCount = 0;
};

inline void writeBit(BitWriter& w, int32_t bit) {
  if (w.mask == 0) {
    w.bytes.push_back(0);
    w.mask = 0x80;
  }
  if (bit != 0) w.bytes.back() = static_cast<uint8_t>(w.bytes.back() | w.mask);
  w.mask = static_cast<uint8_t>(w.mask >> 1);
  ++w.bitCount;
}

// The low n bits of value, most significant first.
inline void writeBits(BitWriter& w, uint32_t value, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i) writeBit(w, static_cast<int32_t>((value >> i) & 1u));
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_BIT_WRITER_H
