// The 24-byte file header: layout, the one parser and the one writer that the module, the
// host library, the encoder and the Python binding all use, and the switches derived from its
// flags byte and coding variant. Multi-byte numbers are little-endian; the coded stream
// starts at offset 24. Header-only and allocation-free, so that the module can use it.
#ifndef MIRL_FORMAT_FILE_HEADER_H
#define MIRL_FORMAT_FILE_HEADER_H

#include <cstdint>
#include <cstring>

#include "abi/host_kernel.h"

namespace mirl {

inline constexpr int32_t kHeaderSize = 24;
inline constexpr char kMagic[4] = {'M', 'I', 'R', 'L'};
inline constexpr int kWidthOffset = 16;    // unsigned 16-bit
inline constexpr int kHeightOffset = 18;   // unsigned 16-bit
inline constexpr int kVersionOffset = 20;  // must be 1 for fltInfo
inline constexpr int kFlagsOffset = 21;
inline constexpr int kVariantOffset = 22;  // unsigned 16-bit coding variant
inline constexpr uint8_t kVersion = 1;

inline constexpr int32_t kFormatId = 31;
inline constexpr char kFormatName[] = "MIRL Proprietary";

// Flags byte: bits 0-3 palette polarity, bits 4-5 orientation, bits 6-7 tier-3 width.
inline constexpr uint8_t kPolarityBits = 0x0F;
inline constexpr uint8_t kOrientationBits = 0x30;
inline constexpr uint8_t kTier3Bits = 0xC0;

inline constexpr uint8_t kZeroIsWhite = 0x01;  // polarity 1, as the encoder writes it
inline constexpr int kOrientationShift = 4;
inline constexpr uint8_t kTier3Wide = 0xC0;  // both tier-3 bits: 6-bit escapes

inline uint16_t readLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline void writeLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value & 0xFF);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// The fields of a header as the file holds them; bytes 4 to 15 are not interpreted.
struct FileHeader {
  uint8_t magic[4] = {};
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t version = 0;
  uint8_t flags = 0;
  uint16_t codingVariant = 0;
};

inline FileHeader parseHeader(const uint8_t bytes[kHeaderSize]) {
  FileHeader h;
  std::memcpy(h.magic, bytes, sizeof h.magic);
  h.width = readLe16(bytes + kWidthOffset);
  h.height = readLe16(bytes + kHeightOffset);
  h.version = bytes[kVersionOffset];
  h.flags = bytes[kFlagsOffset];
  h.codingVariant = readLe16(bytes + kVariantOffset);
  return h;
}

// A header fltInfo accepts: the magic and version 1. The load itself checks neither.
inline bool headerInFormat(const FileHeader& h) {
  return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.version == kVersion;
}

// The header of a file the encoder writes: the magic, version 1, the other bytes zero.
inline void writeHeader(const FileHeader& h, uint8_t bytes[kHeaderSize]) {
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, h.magic, sizeof h.magic);
  writeLe16(bytes + kWidthOffset, h.width);
  writeLe16(bytes + kHeightOffset, h.height);
  bytes[kVersionOffset] = h.version;
  bytes[kFlagsOffset] = h.flags;
  writeLe16(bytes + kVariantOffset, h.codingVariant);
}

// A header in the format with the given fields.
inline FileHeader makeHeader(uint16_t width, uint16_t height, uint8_t flags,
                             uint16_t codingVariant) {
  FileHeader h;
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.width = width;
  h.height = height;
  h.version = kVersion;
  h.flags = flags;
  h.codingVariant = codingVariant;
  return h;
}

// The flags byte: polarity (0 or 1), the two orientation bits, the tier-3 escape width.
inline constexpr uint8_t flagsOf(bool zeroIsWhite, uint8_t orientationBits, int32_t tier3Width) {
  return static_cast<uint8_t>((zeroIsWhite ? kZeroIsWhite : 0) |
                              ((orientationBits << kOrientationShift) & kOrientationBits) |
                              (tier3Width == 6 ? kTier3Wide : 0));
}

// Orientation 2 for a two-bit orientation field of 0 or 1, 0 for 2 or 3.
inline constexpr int32_t orientationFromFlags(uint8_t flags) {
  return (flags & kOrientationBits) <= 0x10 ? 2 : 0;
}

// Escape literal width of the tier-3 run models.
inline constexpr int32_t tier3WidthFromFlags(uint8_t flags) {
  return (flags & kTier3Bits) == 0 ? 3 : 6;
}

// Polarity 0: pixel value 0 black, 1 white. Otherwise the reverse.
inline void paletteFromFlags(uint8_t flags, HostPaletteEntry entries[2]) {
  constexpr HostPaletteEntry kBlack = {0, 0, 0, 0};
  constexpr HostPaletteEntry kWhite = {255, 255, 255, 0};
  bool zeroIsBlack = (flags & kPolarityBits) == 0;
  entries[0] = zeroIsBlack ? kBlack : kWhite;
  entries[1] = zeroIsBlack ? kWhite : kBlack;
}

// Variants 2 and above carry one flag bit per two-row pair.
inline constexpr bool variantHasPairFlags(uint16_t variant) {
  return variant > 1;
}

// Variants 1 and above end a line on VL1-VL4 when b1 lies at the line end.
inline constexpr bool variantAppliesLineEndRule(uint16_t variant) {
  return variant != 0;
}

}  // namespace mirl

#endif  // MIRL_FORMAT_FILE_HEADER_H
