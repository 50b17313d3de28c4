// Hand-built coded streams: bits written as text ("1 1 0100 01"; spaces are ignored) and
// packed most significant bit first.
#ifndef MIRL_TESTS_SUPPORT_STREAM_BITS_H
#define MIRL_TESTS_SUPPORT_STREAM_BITS_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "entropy/bit_writer.h"

namespace mirl::test {

inline void appendBits(BitWriter& w, std::string_view bits) {
  for (char c : bits) {
    if (c == '0' || c == '1') writeBit(w, c - '0');
  }
}

inline std::vector<uint8_t> streamBytes(std::string_view bits) {
  BitWriter w;
  appendBits(w, bits);
  return w.bytes;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_STREAM_BITS_H
