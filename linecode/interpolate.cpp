#include "linecode/interpolate.h"

#include <bit>
#include <cstring>

#include "linecode/pixel_tables.h"

namespace mirl {

void edgeRule(const uint8_t* D, const uint8_t* B, uint32_t x, uint8_t* C) {
  if ((pixelAt(D, x - 1) | pixelAt(D, x) | pixelAt(D, x + 1)) != 0) return;
  if (pixelAt(B, x - 1) == 0 || pixelAt(B, x + 1) == 0 ||
      (pixelAt(B, x - 2) == 0 && pixelAt(D, x + 2) == 0) ||
      (pixelAt(B, x + 2) == 0 && pixelAt(D, x - 2) == 0)) {
    clearPixel(C, x);
  }
  if (pixelAt(B, x - 3) == 0) clearPixel(C, x - 1);
  if (pixelAt(B, x + 3) == 0) clearPixel(C, x + 1);
}

namespace {

// Eight bytes of a line, in whatever order: only compared and combined bitwise.
inline uint64_t loadWord(const uint8_t* bytes) {
  uint64_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

// Border positions 0, 1, 2 and W-3, W-2, W-1 (those inside the line) take only the
// both-0 test.
void borderTest(const uint8_t* R, const uint8_t* K, uint8_t* C, uint32_t width) {
  for (uint32_t k = 0; k < 3; ++k) {
    if (k < width && pixelAt(R, k) == 0 && pixelAt(K, k) == 0) clearPixel(C, k);
    if (k < width) {
      uint32_t x = width - 1 - k;
      if (pixelAt(R, x) == 0 && pixelAt(K, x) == 0) clearPixel(C, x);
    }
  }
}

}  // namespace

void interpolateLineByPixel(const uint8_t* R, const uint8_t* K, uint8_t* C, uint32_t width,
                            uint32_t bytesPerLine) {
  std::memset(C, 0xFF, bytesPerLine);
  borderTest(R, K, C, width);
  for (uint32_t x = 3; x + 4 <= width; ++x) {
    int32_t r = pixelAt(R, x);
    if (r == pixelAt(K, x)) {
      if (r == 0) clearPixel(C, x);
    } else {
      edgeRule(R, K, x, C);
      edgeRule(K, R, x, C);
    }
  }
}

void interpolateLine(const uint8_t* R, const uint8_t* K, uint8_t* C, uint32_t width,
                     uint32_t bytesPerLine) {
  if (width < 7) {
    interpolateLineByPixel(R, K, C, width, bytesPerLine);
    return;
  }
  // Every rule only clears, so C is the pixels where both rows are 0 cleared (the equal-pixel
  // and border tests, applied together to whole bytes), then the edge rule applied at each
  // interior position where the rows differ. Pixels at and past W stay 1.
  const uint32_t fullBytes = width / 8;
  uint32_t whole = 0;
  for (; whole + 8 <= fullBytes; whole += 8) {
    const uint64_t both = loadWord(R + whole) | loadWord(K + whole);
    std::memcpy(C + whole, &both, sizeof both);
  }
  for (uint32_t i = whole; i < fullBytes; ++i) C[i] = static_cast<uint8_t>(R[i] | K[i]);
  if (fullBytes < bytesPerLine) {
    const uint32_t tail = width & 7;
    uint8_t keep = kPixelTables.leftMask[tail];
    C[fullBytes] = static_cast<uint8_t>(((R[fullBytes] | K[fullBytes]) & keep) | ~keep);
    if (fullBytes + 1 < bytesPerLine) {
      std::memset(C + fullBytes + 1, 0xFF, bytesPerLine - fullBytes - 1);
    }
  }
  // Interior positions 3 to W-4: find the differing pixels a byte at a time.
  const uint32_t first = 3;
  const uint32_t last = width - 4;
  const uint32_t lastByte = last >> 3;
  for (uint32_t i = first >> 3; i <= lastByte; ++i) {
    // Eight equal bytes at a time are passed over in one test.
    while (i + 8 <= lastByte + 1 && loadWord(R + i) == loadWord(K + i)) i += 8;
    if (i > lastByte) break;
    uint32_t diff = static_cast<uint8_t>(R[i] ^ K[i]);
    if (diff == 0) continue;
    while (diff != 0) {
      // The leftmost differing pixel of the byte is its most significant set bit.
      uint32_t bit = static_cast<uint32_t>(std::countl_zero(static_cast<uint8_t>(diff)));
      diff &= ~(0x80u >> bit);
      uint32_t x = 8 * i + bit;
      if (x < first || x > last) continue;
      edgeRule(R, K, x, C);
      edgeRule(K, R, x, C);
    }
  }
}

}  // namespace mirl
