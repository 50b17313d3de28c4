// The 24-byte file header: layout and the switches derived from its flags byte and coding
// variant. Multi-byte numbers are little-endian; the coded stream starts at offset 24.
#ifndef MIRL_FILTER_FILE_HEADER_H
#define MIRL_FILTER_FILE_HEADER_H

#include <cstdint>

#include "host/host_kernel.h"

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

inline uint16_t readLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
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

#endif  // MIRL_FILTER_FILE_HEADER_H
