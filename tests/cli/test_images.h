// Input images for `mirl encode` tests, written with libpng and libtiff as other programs
// write them: PNG of 8-bit grey, RGB or RGBA samples, and TIFF pages of any layout libtiff
// writes (strips or tiles, palettes, extra samples, reduced images among the pages).
#ifndef MIRL_TESTS_CLI_TEST_IMAGES_H
#define MIRL_TESTS_CLI_TEST_IMAGES_H

#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mirl::test {

// 8-bit samples, interleaved, rows one after another.
struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int colourType = PNG_COLOR_TYPE_GRAY;  // GRAY, RGB or RGB_ALPHA
  std::vector<uint8_t> samples;
  std::string text;  // a tEXt chunk's value when not empty
};

inline bool writePngChecked(png_structp png, png_infop info, FILE* file, const PngImage& image) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, 8, image.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text text{};
  if (!image.text.empty()) {
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Comment");
    text.text = const_cast<char*>(image.text.c_str());
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  const size_t rowBytes = image.samples.size() / image.height;
  for (uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, &image.samples[y * rowBytes]);
  }
  png_write_end(png, nullptr);
  return true;
}

inline bool writePng(const std::string& path, const PngImage& image) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = writePngChecked(png, info, file, image);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

// One TIFF directory. `data` holds the page's scanlines as libtiff's scanline interface
// takes them (for 16-bit samples in the host's byte order), or its raw strip when `raw`.
struct TiffPage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t extraSample = 0;              // EXTRASAMPLE_*, for samples beyond the colours
  std::vector<uint16_t> colourMap = {};  // red, then green, then blue entries
  uint32_t tile = 0;                     // tile width and length; 0 for one strip
  uint32_t subfileType = 0;
  bool raw = false;           // data is the coded strip
  std::string software = {};  // the Software tag, when not empty
  std::vector<uint8_t> data = {};
};

inline bool writeTiff(const std::string& path, const std::vector<TiffPage>& pages) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  bool ok = true;
  for (const TiffPage& p : pages) {
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, p.subfileType);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, p.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (!p.software.empty()) TIFFSetField(tiff, TIFFTAG_SOFTWARE, p.software.c_str());
    if (p.extraSample != 0) {
      uint16_t extra = p.extraSample;
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!p.colourMap.empty()) {
      const size_t n = p.colourMap.size() / 3;
      TIFFSetField(tiff, TIFFTAG_COLORMAP, &p.colourMap[0], &p.colourMap[n], &p.colourMap[2 * n]);
    }
    if (p.raw) {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, p.height);
      ok &= TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t*>(p.data.data()),
                              static_cast<tmsize_t>(p.data.size())) >= 0;
    } else if (p.tile != 0) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, p.tile);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, p.tile);
      const size_t pixelBytes = size_t{p.samples} * p.bits / 8;
      const size_t rowBytes = p.width * pixelBytes;
      std::vector<uint8_t> tile(p.tile * p.tile * pixelBytes);
      for (uint32_t ty = 0; ty < p.height; ty += p.tile) {
        for (uint32_t tx = 0; tx < p.width; tx += p.tile) {
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t y = ty; y < std::min(p.height, ty + p.tile); ++y) {
            for (uint32_t x = tx; x < std::min(p.width, tx + p.tile); ++x) {
              for (size_t b = 0; b < pixelBytes; ++b) {
                tile[((y - ty) * p.tile + (x - tx)) * pixelBytes + b] =
                    p.data[y * rowBytes + x * pixelBytes + b];
              }
            }
          }
          ok &= TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0) >= 0;
        }
      }
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, p.height);
      const size_t rowBytes = static_cast<size_t>(TIFFScanlineSize(tiff));
      std::vector<uint8_t> row(rowBytes);
      for (uint32_t y = 0; y < p.height; ++y) {
        std::copy_n(&p.data[y * rowBytes], rowBytes, row.begin());
        ok &= TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
      }
    }
    ok &= TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  return ok;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_CLI_TEST_IMAGES_H
