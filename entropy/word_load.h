// Eight bytes as one number, the first byte in the most significant place: for the bit reader
// the stream's bits in reading order from the top, for line code a line's pixels in pixel order
// from the top.
#ifndef MIRL_ENTROPY_WORD_LOAD_H
#define MIRL_ENTROPY_WORD_LOAD_H

#include <bit>
#include <cstdint>
#include <cstring>

namespace mirl {

inline uint64_t loadBigEndianWord(const uint8_t* bytes) {
  uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

}  // namespace mirl

#endif  // MIRL_ENTROPY_WORD_LOAD_H
