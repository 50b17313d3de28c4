// mirl-corpus-page: turns one page into the files the decode benchmarks read.
//
//   mirl-corpus-page PAGE.pbm OUT_DIR NAME KIND DPI [JBIG_BYTES]
//   mirl-corpus-page --noise WIDTH HEIGHT OUT_DIR NAME
//   mirl-corpus-page --white WIDTH HEIGHT OUT_DIR NAME
//
// For each page it writes NAME.mirl (our encoder, default options: lossless, coding variant 1),
// NAME.v2.mirl (lossless, coding variant 2, with the per-pair flags, so that rows interpolation
// reproduces exactly are left out), NAME.best.mirl (the best level, default options otherwise)
// and NAME.tif (TIFF with CCITT Group 4 compression in one strip, black as 1), and appends a
// line to OUT_DIR/pages.tsv:
//   name kind dpi width height mirl_bytes mirl_v2_bytes tiff_g4_bytes jbig_bytes mirl_best_bytes
// A generated page (--noise, --white) is also written as OUT_DIR/pbm/NAME.pbm.
// The PBM's black pixels (1 in PBM) become pixel value 0, which the default palette shows as
// black, so that both decoders give the same picture.
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace {

// A page as PBM rows: 1 is black, eight pixels to a byte, rows of (width + 7) / 8 bytes.
struct Page {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> black;
  size_t stride() const { return (width + 7) / 8; }
};

// Reads a binary PBM (P4), skipping comments in the header.
Page readPbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  auto token = [&in]() {
    std::string t;
    int c = in.get();
    while (c != EOF) {
      if (c == '#') {
        while (c != EOF && c != '\n') c = in.get();
      } else if (std::isspace(c) == 0) {
        break;
      }
      c = in.get();
    }
    while (c != EOF && std::isspace(c) == 0 && c != '#') {
      t += static_cast<char>(c);
      c = in.get();
    }
    return t;  // the single whitespace after the last number has been consumed
  };
  if (token() != "P4") throw std::runtime_error(path + " is not a binary PBM (P4)");
  Page page;
  page.width = static_cast<uint32_t>(std::stoul(token()));
  page.height = static_cast<uint32_t>(std::stoul(token()));
  page.black.resize(page.stride() * page.height);
  in.read(reinterpret_cast<char*>(page.black.data()),
          static_cast<std::streamsize>(page.black.size()));
  if (in.gcount() != static_cast<std::streamsize>(page.black.size())) {
    throw std::runtime_error(path + " is shorter than its size says");
  }
  return page;
}

uint64_t writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return bytes.size();
}

uint64_t encodeMirl(const Page& page, const mirl::EncodeOptions& options, const std::string& path) {
  mirl::BilevelImage image = mirl::makeImage(page.width, page.height);
  const size_t stride = page.stride();
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(~page.black[i]);
  }
  // Bits past the width are not part of the picture; keep them at the line colour.
  if ((page.width & 7) != 0) {
    const uint8_t pad = static_cast<uint8_t>(0xFF >> (page.width & 7));
    for (uint32_t y = 0; y < page.height; ++y) image.pixels[y * stride + stride - 1] |= pad;
  }
  mirl::EncodeResult result = mirl::encodeImage(image, options);
  if (!result.ok) throw std::runtime_error("encoder: " + result.error);
  return writeFile(path, result.file);
}

uint64_t writeTiffG4(const Page& page, const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("cannot create " + path);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  std::vector<uint8_t> row(page.stride());
  for (uint32_t y = 0; y < page.height; ++y) {
    std::copy_n(page.black.begin() + static_cast<std::ptrdiff_t>(y * page.stride()), row.size(),
                row.begin());
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
      TIFFClose(tif);
      throw std::runtime_error("cannot write " + path);
    }
  }
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(in.tellg());
}

void writePbm(const Page& page, const std::string& path) {
  const std::string header =
      "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), page.black.begin(), page.black.end());
  writeFile(path, bytes);
}

void emit(const Page& page, const std::string& dir, const std::string& name,
          const std::string& kind, const std::string& dpi, const std::string& jbigBytes) {
  const std::string base = dir + "/" + name;
  const uint64_t ours = encodeMirl(page, mirl::EncodeOptions{}, base + ".mirl");
  mirl::EncodeOptions flagged;
  flagged.codingVariant = 2;
  const uint64_t oursV2 = encodeMirl(page, flagged, base + ".v2.mirl");
  mirl::EncodeOptions best;
  best.best = true;
  const uint64_t oursBest = encodeMirl(page, best, base + ".best.mirl");
  const uint64_t g4 = writeTiffG4(page, base + ".tif");
  std::ofstream manifest(dir + "/pages.tsv", std::ios::app);
  manifest << name << '\t' << kind << '\t' << dpi << '\t' << page.width << '\t' << page.height
           << '\t' << ours << '\t' << oursV2 << '\t' << g4 << '\t' << jbigBytes << '\t' << oursBest
           << '\n';
  std::cout << name << ": " << page.width << " x " << page.height << ", ours " << ours
            << " bytes, best " << oursBest << " bytes, G4 " << g4 << " bytes\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && (args[0] == "--noise" || args[0] == "--white")) {
      Page page;
      page.width = static_cast<uint32_t>(std::stoul(args[1]));
      page.height = static_cast<uint32_t>(std::stoul(args[2]));
      page.black.assign(page.stride() * page.height, 0);
      if (args[0] == "--noise") {
        std::mt19937 random(20261222);
        for (uint8_t& b : page.black) b = static_cast<uint8_t>(random());
      }
      writePbm(page, args[3] + "/pbm/" + args[4] + ".pbm");
      emit(page, args[3], args[4], args[0] == "--noise" ? "noise" : "white", "-", "-");
      return 0;
    }
    if (args.size() == 5 || args.size() == 6) {
      emit(readPbm(args[0]), args[1], args[2], args[3], args[4], args.size() == 6 ? args[5] : "-");
      return 0;
    }
    std::cerr << "usage: mirl-corpus-page PAGE.pbm OUT_DIR NAME KIND DPI [JBIG_BYTES]\n"
                 "       mirl-corpus-page --noise|--white WIDTH HEIGHT OUT_DIR NAME\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "mirl-corpus-page: " << e.what() << '\n';
    return 1;
  }
}
