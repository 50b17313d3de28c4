// Encode, then decode: an image made from the input's bytes is written by our encoder and
// loaded back under watch; every coded row must come back pixel for pixel (a row left out
// for interpolation within the encoder's error allowance), with every row delivered and
// result 1. The encoder must accept every image and option set made here.
//
// Input: width (2 bytes, 1 to 512), height (1 byte, 1 to 64), options (1 byte: bits 0-1
// coding variant 0, 1, 2 or 65535; bit 2 zero is white; bits 3-4 tier-3 width; bits 5-6
// orientation; bit 7 lossy rows), error allowance (1 byte, with bit 7), extra bytes per
// line (1 byte: bits 0-1, 0 to 3; bit 2 the best level), pixel source (1 byte), then the pixel
// bytes.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encoder/encoder.h"
#include "fuzz/checked_load.h"
#include "fuzz/fuzz_input.h"

namespace {

using mirl::BilevelImage;

// Pixel sources: 0 the bytes are the pixels, row after row (1 where they run out); 1 each
// byte is a run of alternating colour flowing over the rows; 2 each row is the row above
// with its edges moved by up to 3 pixels, an edge per byte.
void fillPixels(BilevelImage& image, mirl::fuzz::ByteSource& in, int source) {
  const uint32_t w = image.width, h = image.height;
  if (source == 0) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; x += 8) {
        uint8_t b = in.empty() ? 0xFF : in.byte();
        for (uint32_t k = 0; k < 8 && x + k < w; ++k) {
          mirl::setPixelValue(image, x + k, y, (b >> (7 - k)) & 1);
        }
      }
    }
  } else if (source == 1) {
    int colour = 1;
    uint32_t left = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        while (left == 0) {
          if (in.empty()) {
            left = UINT32_MAX;
          } else {
            uint8_t b = in.byte();
            left = static_cast<uint32_t>(b & 0x3F) << ((b >> 6) * 3);
          }
          colour ^= 1;
        }
        mirl::setPixelValue(image, x, y, colour);
        --left;
      }
    }
  } else {
    std::vector<int> row(w, 1);
    for (uint32_t y = 0; y < h; ++y) {
      if (!in.empty()) {
        uint8_t b = in.byte();
        uint32_t at = (static_cast<uint32_t>(b) * w) / 256;
        int shift = (b & 7) - 3;
        // Moves the edge at or after `at` by shift pixels, or starts one there.
        uint32_t e = at;
        while (e + 1 < w && row[e] == row[e + 1]) ++e;
        int64_t moved = static_cast<int64_t>(e) + shift;
        if (moved < 0) moved = 0;
        if (moved >= static_cast<int64_t>(w)) moved = w - 1;
        const int flipped = row[at] ^ 1;
        for (uint32_t x = at; x <= static_cast<uint32_t>(moved); ++x) row[x] = flipped;
      }
      for (uint32_t x = 0; x < w; ++x) mirl::setPixelValue(image, x, y, row[x]);
    }
  }
}

struct Compare {
  const BilevelImage* image;
  uint32_t allowance;
};

void compareRow(void* context, int32_t index, const uint8_t* row) {
  const Compare& c = *static_cast<const Compare*>(context);
  uint32_t wrong = 0;
  for (uint32_t x = 0; x < c.image->width; ++x) {
    int got = (row[x / 8] >> (7 - x % 8)) & 1;
    if (got != mirl::pixelValue(*c.image, x, static_cast<uint32_t>(index))) ++wrong;
  }
  if (wrong > c.allowance) {
    std::fprintf(stderr, "row %d: %u pixels differ\n", index, wrong);
    mirl::fuzz::fail("a decoded pixel differs from the encoded image");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirl;
  using namespace mirl::fuzz;
  static FuzzKernel kernel;
  ByteSource in{data, size};
  const uint32_t width = 1 + (in.le16() & 0x1FF);
  const uint32_t height = 1 + (in.byte() & 0x3F);
  const uint8_t options = in.byte();
  const uint8_t allowance = in.byte() & 0x7F;
  const uint8_t layout = in.byte();
  const uint8_t extraBytes = layout & 3;
  const int source = in.byte() % 3;

  EncodeOptions o;
  static constexpr uint16_t kVariants[4] = {0, 1, 2, 65535};
  o.codingVariant = kVariants[options & 3];
  o.zeroIsWhite = (options & 4) != 0;
  static constexpr Tier3Width kTier3[4] = {Tier3Width::Automatic, Tier3Width::Narrow,
                                           Tier3Width::Wide, Tier3Width::Automatic};
  o.tier3 = kTier3[(options >> 3) & 3];
  o.orientationBits = (options >> 5) & 3;
  o.maxSkippedRowErrors = (options & 0x80) != 0 && o.codingVariant >= 2 ? allowance : 0;
  o.best = (layout & 4) != 0;

  BilevelImage image = makeImage(width, height);
  fillPixels(image, in, source);
  EncodeResult encoded = encodeImage(image, o);
  if (!encoded.ok) {
    std::fprintf(stderr, "encoder: %s\n", encoded.error.c_str());
    fail("the encoder refused an image it should write");
  }

  Compare compare{&image, o.maxSkippedRowErrors};
  LoadSetup setup;
  setup.image.width = static_cast<int32_t>(width);
  setup.image.height = static_cast<int32_t>(height);
  setup.image.bytesPerLine = static_cast<int32_t>((width + 7) / 8 + extraBytes);
  setup.image.paletteSize = 2;
  setup.targetRows = static_cast<int32_t>(height);
  setup.onRow = compareRow;
  setup.context = &compare;
  LoadReport report = checkedLoad(kernel, encoded.file.data(), encoded.file.size(), setup);
  check(report.result == MIRL_LOAD_COMPLETE, "an encoded image did not load completely");
  return 0;
}
