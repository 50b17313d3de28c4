// mirl-encode-figures PAGE.pbm...: for each page, the size of the file the encoder writes
// with every coding variant and tier-3 width, against the size of a TIFF with CCITT G4
// compression written by libtiff from the same pixels, and the encode time of the default
// options against libtiff's G4 encoder, measured side by side (best of several runs).
//
// mirl-encode-figures --corpus CORPUS_DIR: for every page of a corpus made by
// scripts/make-corpus, the file sizes of the default level and of the best level (options.best)
// against TIFF G4 and JBIG1 (pbmtojbg's size from the manifest), and the encode times of both
// levels against libtiff's G4 encoder, one page's three encoders right after one another.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// The rows lie one after another with no gap, each (width + 7) / 8 bytes, which is also the layout
// makeImage gives. That match lets toImage invert byte by byte and writeG4 pass rows to libtiff as
// they are.
struct Page {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> black;  // PBM rows: bit 1 is black
};

// Loads the whole file first, so the header and the raster are parsed from memory through one
// shared position. The page is filled in as parsing goes and is complete only when the result is
// true.
bool readPbm(const std::string& path, Page& page) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  // Skips whitespace and # comments before a token and stops on the whitespace after it without
  // consuming it. The step past that one byte after the height depends on this. At the end of the
  // data it returns what it has, possibly an empty string.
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
  // Rows are padded to whole bytes: a page 10 pixels wide and 3 high takes 2 * 3 = 6 bytes.
  const size_t size = static_cast<size_t>((page.width + 7) / 8) * page.height;
  // This also catches a file that ends right after the height, where the position is already one
  // past the end. Bytes after the raster are ignored.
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
    // Inverting turns 0xA0 into 0x5F, and sets padding bits past the width that were 0. That does
    // no harm, because the encoder clears those bits in its own copy of each row.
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
  // Min-is-white means a 0 bit is white, which is PBM's own polarity, so the rows need no
  // inversion here, unlike in toImage.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Strips are coded independently of each other, so a single strip lets each row after the first
  // be coded against the row above it.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
  const size_t stride = (page.width + 7) / 8;
  std::vector<uint8_t> row(stride);
  for (uint32_t y = 0; y < page.height; ++y) {
    // libtiff takes a non-const buffer, so each row goes through a scratch copy and the page stays
    // unchanged for the next timing run.
    std::copy_n(page.black.begin() + static_cast<std::ptrdiff_t>(y * stride), stride, row.begin());
    if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
      TIFFClose(tif);
      return 0;
    }
  }
  // Closing writes out the buffered data and the directory, so the size may only be read after it.
  // Opening at the end makes tellg return the file's size.
  TIFFClose(tif);
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(in.tellg());
}

// Takes the fastest run, since interruptions by other work only add time. Whatever f stores by
// reference is left as its last run wrote it.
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

// Averages the logarithms, so opposite ratios cancel: 0.5 and 2 give 1, where the arithmetic mean
// would give 1.25. Values must be above zero. An empty list gives 0, as happens when no page is
// compared with JBIG1.
double geometricMean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += std::log(x);
  return v.empty() ? 0.0 : std::exp(sum / static_cast<double>(v.size()));
}

// The pages JBIG1 is compared on: fax pages, scans and text.
bool comparedWithJbig(const std::string& kind) {
  // Searching backwards from position 0 can only match at the start, so this tests for a kind that
  // begins with "text".
  return kind == "fax" || kind == "scan" || kind.rfind("text", 0) == 0;
}

int corpusFigures(const std::string& dir) {
  std::ifstream manifest(dir + "/pages.tsv");
  if (!manifest) {
    std::fprintf(stderr, "%s/pages.tsv: cannot open (scripts/make-corpus makes it)\n", dir.c_str());
    return 1;
  }
  // The process id keeps two runs at the same time from writing to the same file.
  const std::string tiffPath = "/tmp/mirl-figures-" + std::to_string(getpid()) + ".tif";
  std::vector<double> g4Default, g4Best, jbigDefault, jbigBest, timeDefault, timeBest;
  std::printf("%-24s %-11s %8s %8s %8s %8s %6s %6s %6s %6s %6s %7s %7s\n", "page", "kind", "G4",
              "JBIG1", "default", "best", "b/d", "d/G4", "b/G4", "d/JBIG", "b/JBIG", "t d/G4",
              "t b/G4");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream in(line);
    std::string name, kind, dpi, width, height, mirl, mirlV2, g4Bytes, jbig;
    // A line with fewer than nine fields is skipped. Of the sizes in the manifest only the JBIG1
    // one is used; the others are read to reach it, and the G4 size is measured anew.
    if (!(in >> name >> kind >> dpi >> width >> height >> mirl >> mirlV2 >> g4Bytes >> jbig)) {
      continue;
    }
    Page page;
    std::string pbm = dir;
    pbm.append("/pbm/").append(name).append(".pbm");
    if (!readPbm(pbm, page)) {
      std::fprintf(stderr, "%s/pbm/%s.pbm: not a raw PBM (P4) file\n", dir.c_str(), name.c_str());
      return 1;
    }
    mirl::BilevelImage image = toImage(page);
    size_t g4 = 0;
    const double g4Seconds = bestSeconds(5, [&] { g4 = writeG4(page, tiffPath); });
    mirl::EncodeOptions options;
    mirl::EncodeResult plain, best;
    const double plainSeconds = bestSeconds(5, [&] { plain = mirl::encodeImage(image, options); });
    options.best = true;
    const double bestSecondsTaken =
        bestSeconds(3, [&] { best = mirl::encodeImage(image, options); });
    if (!plain.ok || !best.ok || g4 == 0) {
      std::fprintf(stderr, "%s: cannot encode: %s%s\n", name.c_str(), plain.error.c_str(),
                   best.error.c_str());
      return 1;
    }
    const double d = static_cast<double>(plain.file.size());
    const double b = static_cast<double>(best.file.size());
    const double g = static_cast<double>(g4);
    g4Default.push_back(d / g);
    g4Best.push_back(b / g);
    timeDefault.push_back(plainSeconds / g4Seconds);
    timeBest.push_back(bestSecondsTaken / g4Seconds);
    // The dashes fill the same 13 characters as two %6.3f fields with a space between, so the time
    // columns stay aligned.
    char jbigColumns[64] = "     -      -";
    // The test for "-" has to come first, because std::stod throws on text that holds no number.
    if (jbig != "-" && comparedWithJbig(kind)) {
      const double j = std::stod(jbig);
      jbigDefault.push_back(d / j);
      jbigBest.push_back(b / j);
      std::snprintf(jbigColumns, sizeof jbigColumns, "%6.3f %6.3f", d / j, b / j);
    }
    std::printf("%-24s %-11s %8zu %8s %8zu %8zu %6.3f %6.3f %6.3f %s %7.2f %7.2f\n",
                name.substr(0, 24).c_str(), kind.substr(0, 11).c_str(), g4, jbig.c_str(),
                plain.file.size(), best.file.size(), b / d, d / g, b / g, jbigColumns,
                timeDefault.back(), timeBest.back());
    std::fflush(stdout);
  }
  unlink(tiffPath.c_str());
  std::printf(
      "geometric means over %zu pages: size / TIFF G4 %.3f default, %.3f best; encode time / "
      "libtiff G4 encode time %.2f default, %.2f best\n",
      g4Default.size(), geometricMean(g4Default), geometricMean(g4Best), geometricMean(timeDefault),
      geometricMean(timeBest));
  std::printf("fax, scan and text pages (%zu): size / JBIG1 %.3f default, %.3f best\n",
              jbigDefault.size(), geometricMean(jbigDefault), geometricMean(jbigBest));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--corpus") return corpusFigures(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE.pbm... | --corpus CORPUS_DIR\n", argv[0]);
    return 2;
  }
  struct Setting {
    const char* name;
    uint16_t variant;
    mirl::Tier3Width tier3;
  };
  // The last entry's variant is not applied: an automatic tier-3 width leaves the options at their
  // defaults, so that column shows variant 1.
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
    // Without a slash, find_last_of returns npos, and adding 1 wraps it to 0, which keeps the
    // whole name.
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
      // A narrow setting can fail where automatic succeeds: a first run too long for the narrow
      // tiers is an error there, while automatic starts over with the wide ones.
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
    // Logarithms are summed here and the exponential of their mean is taken at the end: ratios 0.8
    // and 1.25 come out as 1.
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
