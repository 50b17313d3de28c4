// A program built against an installed mirl: encodes a small image with the encoder library,
// decodes it through the host library's C functions and its C++ classes, and checks that
// every pixel comes back. Without MODULE the host library finds the module on its own and the
// program prints where. Prints one line and exits 0 when everything matches.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "host/mirl_host.h"
#include "host/plugin_host.h"

namespace {

struct Decoded {
  MirlImage image{};
  std::vector<std::vector<uint8_t>> rows;
};

int onBegin(void* user, const MirlImage* image) {
  static_cast<Decoded*>(user)->image = *image;
  return 0;
}

int onRow(void* user, const uint8_t* pixels, int32_t /*index*/) {
  auto* d = static_cast<Decoded*>(user);
  d->rows.emplace_back(pixels, pixels + (d->image.width + 7) / 8);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: consumer SAMPLE.mirl [MODULE]\n");
    return 2;
  }
  const char* modulePath = argc == 3 ? argv[2] : nullptr;
  // A width that is not a multiple of 8 or 32, with a diagonal and a filled block.
  mirl::BilevelImage image = mirl::makeImage(45, 21);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      bool on = x == 2 * y || (x > 30 && y > 5 && y < 15);
      mirl::setPixelValue(image, x, y, on ? 0 : 1);
    }
  }
  mirl::EncodeResult encoded = mirl::encodeImage(image, mirl::EncodeOptions{});
  if (!encoded.ok) {
    std::fprintf(stderr, "encode failed: %s\n", encoded.error.c_str());
    return 1;
  }
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr ||
      std::fwrite(encoded.file.data(), 1, encoded.file.size(), file) != encoded.file.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }

  char message[256] = "";
  MirlHost* host = mirlHostOpen(modulePath, message, sizeof message);
  if (host == nullptr) {
    std::fprintf(stderr, "%s\n", message);
    return 1;
  }
  Decoded decoded;
  int result = mirlHostDecode(host, argv[1], onBegin, onRow, &decoded, message, sizeof message);
  mirlHostClose(host);
  if (result != MIRL_HOST_OK) {
    std::fprintf(stderr, "decode: %d %s\n", result, message);
    return 1;
  }
  if (decoded.image.width != 45 || decoded.image.height != 21 || decoded.rows.size() != 21) {
    std::fprintf(stderr, "wrong size %d x %d, %zu rows\n", decoded.image.width,
                 decoded.image.height, decoded.rows.size());
    return 1;
  }
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      int got = (decoded.rows[y][x / 8] >> (7 - x % 8)) & 1;
      if (got != mirl::pixelValue(image, x, y)) {
        std::fprintf(stderr, "pixel %u,%u differs\n", x, y);
        return 1;
      }
    }
  }

  // The C++ side of the same library.
  mirl::FilterModule module = mirl::FilterModule::locate(modulePath != nullptr ? modulePath : "");
  if (modulePath == nullptr) std::printf("module %s\n", module.path().c_str());
  mirl::Identification id = mirl::identify(module, argv[1]);
  if (id.status != mirl::IdentifyStatus::InFormat ||
      std::strcmp(id.summary.info.formatName, "MIRL Proprietary") != 0) {
    std::fprintf(stderr, "identify failed: %s\n", id.reason.c_str());
    return 1;
  }
  std::printf("decoded %d x %d, every pixel matches\n", decoded.image.width, decoded.image.height);
  return 0;
}
