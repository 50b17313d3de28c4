// Builds the bytes of a file by hand: a 24-byte header with chosen fields, then a stream.
#ifndef MIRL_TESTS_SUPPORT_FILE_BYTES_H
#define MIRL_TESTS_SUPPORT_FILE_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirl::test {

struct HeaderFields {
  uint16_t width = 16;
  uint16_t height = 1;
  uint8_t version = 1;
  uint8_t flags = 0;
  uint16_t variant = 0;
  char magic[4] = {'M', 'I', 'R', 'L'};
  uint8_t unnamedFill = 0;  // bytes 4 to 15
};

inline std::vector<uint8_t> headerBytes(const HeaderFields& h) {
  std::vector<uint8_t> out(24, h.unnamedFill);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h.magic[i]);
  out[16] = h.width & 0xFF;
  out[17] = h.width >> 8;
  out[18] = h.height & 0xFF;
  out[19] = h.height >> 8;
  out[20] = h.version;
  out[21] = h.flags;
  out[22] = h.variant & 0xFF;
  out[23] = h.variant >> 8;
  return out;
}

inline std::vector<uint8_t> fileBytes(const HeaderFields& h, const std::vector<uint8_t>& stream) {
  // Sized once and copied into: GCC 12 misreads a range insert into the 24-byte header
  // vector as a write out of bounds (-Warray-bounds) once this is inlined.
  const std::vector<uint8_t> header = headerBytes(h);
  std::vector<uint8_t> out(header.size() + stream.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(stream.begin(), stream.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_FILE_BYTES_H
