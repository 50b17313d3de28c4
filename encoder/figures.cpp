// mirl-encode-figures PAGE.pbm...: for each page, the size of the file the encoder writes
// with every coding variant and tier-3 width, against the size of a TIFF with CCITT G4
// compression written by libtiff from the same pixels, and the encode time of the default
// options against libtiff's G4 encoder, measured side by side (best of several runs).
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Page {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> black;  // PBM rows: bit 1 is black
};

bool readPbm(const std::string& path, Page& page) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  auto token = [&]() {
    std::string t;
    while (pos < bytes.size()) {
      char c = bytes[pos];
      if (c == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        if (!t.empty()) break;
        ++pos;
      } else {
        t += c;
        ++pos;
      }
    }
    return t;
  };
  if (token() != "P4") return false;
  page.width = static_cast<uint32_t>(std::stoul(token()));
  page.height = static_cast<uint32_t>(std::stoul(token()));
  ++pos;  // the single whitespace before the raster
  const size_t size = static_cast<size_t>((page.width + 7) / 8) * page.height;
  if (bytes.size() < pos + size) return false;
  page.black.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
  page.name = path;
  return true;
}

// Black becomes pixel value 0, white value 1: the colour every line starts with is white.
mirl::BilevelImage toImage(const Page& page) {
  mirl::BilevelImage image = mirl::makeImage(page.width, page.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(~page.black[i]);
  }
  return image;
}

// Writes the page as a one-strip TIFF G4 file; returns its size, or 0.
size_t writeG4(const Page& page, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return 0;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  const size_t stride = (page.width + 7) / 8;
  std::vector<uint8_t> row(stride);
  for (uint32_t y = 0; y < page.height; ++y) {
    std::copy_n(page.black.begin() + static_cast<std::ptrdiff_t>(y * stride), stride, row.begin());
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
      TIFFClose(tif);
      return 0;
    }
  }
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

template <class F>
double bestSeconds(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE.pbm...\n", argv[0]);
    return 2;
  }
  struct Setting {
    const char* name;
    uint16_t variant;
    mirl::Tier3Width tier3;
  };
  const Setting settings[] = {
      {"v0 narrow", 0, mirl::Tier3Width::Narrow}, {"v0 wide", 0, mirl::Tier3Width::Wide},
      {"v1 narrow", 1, mirl::Tier3Width::Narrow}, {"v1 wide", 1, mirl::Tier3Width::Wide},
      {"v2 narrow", 2, mirl::Tier3Width::Narrow}, {"v2 wide", 2, mirl::Tier3Width::Wide},
      {"default", 0, mirl::Tier3Width::Automatic}};
  const std::string tiffPath = "/tmp/mirl-figures-" + std::to_string(getpid()) + ".tif";
  double logSizeRatio = 0, logTimeRatio = 0;
  int pages = 0;
  std::printf("%-28s %9s", "page", "G4");
  for (const Setting& s : settings) std::printf(" %10s", s.name);
  std::printf(" %8s %8s\n", "size", "time");
  for (int i = 1; i < argc; ++i) {
    Page page;
    if (!readPbm(argv[i], page)) {
      std::fprintf(stderr, "%s: not a raw PBM (P4) file\n", argv[i]);
      return 1;
    }
    mirl::BilevelImage image = toImage(page);
    size_t g4 = 0;
    const double g4Seconds = bestSeconds(5, [&] { g4 = writeG4(page, tiffPath); });
    std::string name = page.name.substr(page.name.find_last_of('/') + 1);
    std::printf("%-28s %9zu", name.substr(0, 28).c_str(), g4);
    size_t defaultSize = 0;
    double ourSeconds = 0;
    for (const Setting& s : settings) {
      mirl::EncodeOptions options;  // the defaults, for the last column
      if (s.tier3 != mirl::Tier3Width::Automatic) {
        options.codingVariant = s.variant;
        options.tier3 = s.tier3;
      }
      mirl::EncodeResult result;
      const double seconds = bestSeconds(5, [&] { result = mirl::encodeImage(image, options); });
      if (!result.ok) {
        std::printf(" %10s", "refused");
        continue;
      }
      std::printf(" %10zu", result.file.size());
      if (s.tier3 == mirl::Tier3Width::Automatic) {
        defaultSize = result.file.size();
        ourSeconds = seconds;
      }
    }
    const double sizeRatio = static_cast<double>(defaultSize) / static_cast<double>(g4);
    const double timeRatio = ourSeconds / g4Seconds;
    std::printf(" %8.3f %8.3f\n", sizeRatio, timeRatio);
    logSizeRatio += std::log(sizeRatio);
    logTimeRatio += std::log(timeRatio);
    ++pages;
  }
  unlink(tiffPath.c_str());
  std::printf(
      "geometric mean over %d pages: default file size / G4 size %.3f, default encode time / "
      "libtiff G4 encode time %.3f\n",
      pages, std::exp(logSizeRatio / pages), std::exp(logTimeRatio / pages));
  return 0;
}
