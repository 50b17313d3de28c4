// Decode throughput, side by side: every corpus page decoded through the loaded module's
// fltLoad (the POSIX host kernel, a RowCallback that copies each row into the host's bitmap)
// and, right after it, the same page as TIFF G4 decoded by libtiff into a bitmap. A large
// generated page decoded through fltLoad runs even without a corpus.
//
//   mirl-decode-bench [CORPUS_DIR] [benchmark flags]
//
// CORPUS_DIR is what scripts/make-corpus wrote (pages.tsv and the page files); without it, or
// when it holds no pages, only the generated page runs. Before any page is timed both decoders
// decode it once and their bitmaps must agree pixel for pixel. The summary after the runs gives
// per page megapixels per second for both and their ratio, the geometric mean of the ratios,
// the file sizes, and what the module allocated per load.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "abi/host_kernel.h"
#include "bench/host_bitmap.h"
#include "bench/tiff_strip.h"
#include "encoder/encoder.h"
#include "host/kernel_services.h"
#include "tests/support/loaded_module.h"

namespace {

// ---- Counting what the module allocates: the POSIX kernel, with allocate wrapped. ----

struct AllocationCount {
  // Counted before the wrapped allocate runs, so a request counts whatever it returns. Frees are
  // not subtracted: the totals are what was asked for, not what is held at once.
  int64_t blocks = 0;
  int64_t bytes = 0;
};
AllocationCount gAllocations;
// Has static storage because the installed kernel services point at it for every load the program
// makes.
HostKernelServices gCountingServices;

void* countingAllocate(int32_t size) {
  ++gAllocations.blocks;
  gAllocations.bytes += size;
  return hkPosixServices()->allocate(size);
}

// Starts from a copy of the POSIX table, so every service except allocate stays as it was. The
// counting wrapper passes each request on to the same POSIX allocate.
void installCountingKernel() {
  gCountingServices = *hkPosixServices();
  gCountingServices.allocate = countingAllocate;
  hkInstallServices(&gCountingServices);
}

// ---- The host side of one load: a bitmap that receives every row. ----

using mirl::bench::copyRow;
using mirl::bench::HostBitmap;

// Bytes per row, rounded up to whole 32-bit words: width 33 gives 8, and width 2480 gives 4 * 78 =
// 312, although 310 bytes would hold its pixels.
int32_t hostStride(int32_t width) {
  return 4 * ((width + 31) / 32);
}

// Runs one load into bitmap and returns fltLoad's result code. The request and the image
// description live on this stack frame and point into path and bitmap, so all of them have to last
// until load returns.
int32_t decodeOurs(const std::string& path, int32_t width, int32_t height, HostBitmap& bitmap) {
  ImageDescription image{};
  image.width = width;
  image.height = height;
  image.bytesPerLine = hostStride(width);
  image.paletteSize = 2;
  bitmap.target.rowCount = height;
  bitmap.stride = image.bytesPerLine;
  // A bitmap that already has this size is left as it is, so repeated decodes of one page neither
  // reallocate nor clear it. Rows a failed load does not deliver then keep their old content.
  bitmap.pixels.resize(static_cast<size_t>(bitmap.stride) * static_cast<size_t>(height));
  LoadRequest request{};
  request.fileName = path.c_str();
  request.image = &image;
  request.rowCallback = copyRow;
  request.target = &bitmap.target;
  return mirl::test::module().load(&request);
}

// Rows of (width + 7) / 8 bytes, 1 for black, as libtiff's strip holds them.
bool decodeTiff(const std::string& path, std::vector<uint8_t>& bitmap) {
  return mirl::bench::decodeTiffStrip(path.c_str(), bitmap);
}

// Our pixel value 0 is black; libtiff's rows have 1 for black. Pixels past the width differ
// freely.
bool samePicture(const HostBitmap& ours, const std::vector<uint8_t>& tiff, int32_t width,
                 int32_t height) {
  // libtiff's rows are packed to bytes while ours are padded to words, so the two row pointers
  // below advance by different amounts: 310 and 312 bytes at width 2480.
  const size_t packed = static_cast<size_t>(width + 7) / 8;
  // Too few TIFF rows count as a different picture, and the test has to come before the loop that
  // reads them.
  if (tiff.size() < packed * static_cast<size_t>(height)) return false;
  // Keeps the leading width % 8 bits of the last byte: width 11 leaves 3 pixels there, and 0xFF00
  // >> 3 cut to a byte is 0xE0. A multiple of 8 shifts by 8 instead and keeps all of 0xFF.
  const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> (width % 8 == 0 ? 8 : width % 8));
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* a = ours.pixels.data() + static_cast<size_t>(y) * ours.stride;
    const uint8_t* b = tiff.data() + static_cast<size_t>(y) * packed;
    for (size_t i = 0; i < packed; ++i) {
      const uint8_t mask = i + 1 == packed ? lastMask : 0xFF;
      // Inverting our byte turns black into 1 as in libtiff's rows. The exclusive or then leaves a
      // bit set for each pixel that differs, and the mask drops the padding.
      if (((~a[i] ^ b[i]) & mask) != 0) return false;
    }
  }
  return true;
}

// ---- The corpus. ----

struct CorpusPage {
  std::string name, kind, dpi;
  int32_t width = 0, height = 0;
  uint64_t mirlBytes = 0, mirlV2Bytes = 0, g4Bytes = 0, jbigBytes = 0;  // 0: not known
  std::string mirlPath, mirlV2Path, mirlBestPath, tiffPath;
};

// Reads the manifest's whitespace-separated columns in the order they are extracted below and
// derives the file paths from the page name. A manifest that cannot be opened gives an empty list,
// which main reports as no pages.
std::vector<CorpusPage> readCorpus(const std::string& dir) {
  std::vector<CorpusPage> pages;
  std::ifstream manifest(dir + "/pages.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream in(line);
    CorpusPage p;
    std::string jbig;
    if (!(in >> p.name >> p.kind >> p.dpi >> p.width >> p.height >> p.mirlBytes >> p.mirlV2Bytes >>
          p.g4Bytes >> jbig)) {
      // A line with missing columns, or with text where a number belongs, is skipped without
      // ending the read.
      continue;
    }
    p.jbigBytes = jbig == "-" ? 0 : std::stoull(jbig);
    p.mirlPath = dir + "/" + p.name + ".mirl";
    p.mirlV2Path = dir + "/" + p.name + ".v2.mirl";
    p.mirlBestPath = dir + "/" + p.name + ".best.mirl";
    p.tiffPath = dir + "/" + p.name + ".tif";
    pages.push_back(p);
  }
  return pages;
}

// ---- The generated page: an A4 page at 300 dpi of lines of glyph-like strokes. ----

mirl::BilevelImage generatedPage(uint32_t width, uint32_t height) {
  mirl::BilevelImage image = mirl::makeImage(width, height);
  std::fill(image.pixels.begin(), image.pixels.end(), 0xFF);  // value 1: white paper
  // The fixed seed gives the same sequence in every run, and the standard fixes mt19937's output,
  // so the page is the same each time and timings can be compared.
  std::mt19937 random(4711);
  // Draws a black rectangle, clipped at the right and bottom edges of the image.
  auto ink = [&image](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    for (uint32_t y = y0; y < y0 + h && y < image.height; ++y) {
      for (uint32_t x = x0; x < x0 + w && x < image.width; ++x) mirl::setPixelValue(image, x, y, 0);
    }
  };
  const uint32_t margin = 200, cellW = 26, cellH = 40, lineGap = 62, stroke = 4;
  // Leaves the margin free at the bottom as well. At height 3508, top runs from 200 to 3238 in
  // steps of 62, which makes 50 lines.
  for (uint32_t top = margin; top + cellH + margin < height; top += lineGap) {
    uint32_t x = margin;
    while (x + cellW + margin < width) {
      // Words have 2 to 10 letters. The inner loop also stops at the right margin, so the last
      // word of a line may be cut short.
      const uint32_t letters = 2 + random() % 9;
      for (uint32_t k = 0; k < letters && x + cellW + margin < width; ++k, x += cellW) {
        // Seven strokes of a segment glyph, each drawn with probability one half.
        const uint32_t segments = random() | 1;
        // With these cells a glyph is 20 wide and half is 16. The lowest stroke ends at top + 36,
        // inside the 40 rows of the cell, and 6 columns stay white between letters.
        const uint32_t gw = cellW - 6, gh = cellH - 8, half = gh / 2;
        if (segments & 1) ink(x, top, gw, stroke);
        if (segments & 2) ink(x, top + half, gw, stroke);
        if (segments & 4) ink(x, top + gh, gw, stroke);
        if (segments & 8) ink(x, top, stroke, half);
        if (segments & 16) ink(x + gw - stroke, top, stroke, half);
        if (segments & 32) ink(x, top + half, stroke, half + stroke);
        if (segments & 64) ink(x + gw - stroke, top + half, stroke, half + stroke);
      }
      x += cellW;  // the space between words
    }
  }
  return image;
}

// ---- Benchmarks. ----

void setPixelCounters(benchmark::State& state, int32_t width, int32_t height) {
  // The cast comes before the product, so the multiplication is done in double and cannot overflow
  // int32_t.
  const double pixels = static_cast<double>(width) * height;
  // The counter holds the megapixels of all iterations together; kIsRate makes the library divide
  // that by the measured time.
  state.counters["Mpx/s"] = benchmark::Counter(
      pixels * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Decodes once outside the timed loop to count the allocations of a single load, to size the
// bitmap and to catch a page that does not load. The timed loop then repeats the same call on the
// same bitmap.
void benchOurs(benchmark::State& state, std::string path, int32_t width, int32_t height) {
  HostBitmap bitmap;
  gAllocations = {};
  int32_t result = decodeOurs(path, width, height, bitmap);
  // Copied here because the timed loads go on adding to the global count.
  const AllocationCount perLoad = gAllocations;
  if (result != MIRL_LOAD_COMPLETE) {
    state.SkipWithError(("fltLoad returned " + std::to_string(result)).c_str());
    return;
  }
  for (auto _ : state) {
    result = decodeOurs(path, width, height, bitmap);
    // Together these two calls make the compiler treat the pixels as read after every decode, so
    // the writes cannot be dropped as unused.
    benchmark::DoNotOptimize(bitmap.pixels.data());
    benchmark::ClobberMemory();
  }
  if (result != MIRL_LOAD_COMPLETE) state.SkipWithError("a timed load did not complete");
  setPixelCounters(state, width, height);
  state.counters["allocs/load"] = static_cast<double>(perLoad.blocks);
  state.counters["kB/load"] = static_cast<double>(perLoad.bytes) / 1024.0;
}

// Mirrors benchOurs: the first decode, outside the timing, sizes the vector and checks that the
// page can be read at all.
void benchTiff(benchmark::State& state, std::string path, int32_t width, int32_t height) {
  std::vector<uint8_t> bitmap;
  if (!decodeTiff(path, bitmap)) {
    state.SkipWithError("libtiff could not decode the page");
    return;
  }
  for (auto _ : state) {
    decodeTiff(path, bitmap);
    benchmark::DoNotOptimize(bitmap.data());
    benchmark::ClobberMemory();
  }
  setPixelCounters(state, width, height);
}

// Collects the median time of every benchmark besides printing the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

  // The library calls this with groups of finished runs. Their times are filed by benchmark name
  // first, and then the runs go on to the base class, which prints the usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The name as registered, without suffixes such as the repetition count, so main can look a
      // result up with the string it registered.
      const std::string& name = run.run_name.function_name;
      if (run.error_occurred) {
        failed_[name] = run.error_message;
        continue;
      }
      // The adjusted time is per iteration and in the run's own unit: 12.5 with kMillisecond
      // becomes 0.0125 seconds.
      const double seconds = run.GetAdjustedCPUTime() * unitSeconds(run.time_unit);
      // Aggregate runs appear when the benchmark flags ask for repetitions. Of these the median is
      // kept, while mean and deviation are left out so that they do not mix with the single times.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = seconds;
      } else {
        times_[name].push_back(seconds);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per decode, or a negative value when the benchmark did not run.
  double seconds(const std::string& name) const {
    // The library's own median wins. Without one, the middle of the sorted single times is taken,
    // for an even count the upper of the two: index 2 of 4.
    if (auto m = median_.find(name); m != median_.end()) return m->second;
    auto t = times_.find(name);
    if (t == times_.end() || t->second.empty()) return -1;
    std::vector<double> v = t->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  const std::map<std::string, std::string>& failed() const { return failed_; }

 private:
  static double unitSeconds(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-9;
      case benchmark::kMicrosecond:
        return 1e-6;
      case benchmark::kMillisecond:
        return 1e-3;
      default:
        return 1.0;
    }
  }
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> median_;
  std::map<std::string, std::string> failed_;
};

// Returns what the command writes to standard output, without trailing newlines and spaces. If
// popen fails the result is empty.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string cpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      // Skips the colon and the blank after it.
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Averages the logarithms, so a ratio of 2 and one of 0.5 balance to 1. The values must be
// positive; an empty list gives 0.
double geometricMean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double logs = 0;
  for (double v : values) logs += std::log(v);
  return std::exp(logs / static_cast<double>(values.size()));
}

bool isTextPage(const std::string& kind) {
  // rfind with position 0 is a prefix test, so every kind that begins with "text" matches.
  return kind.rfind("text", 0) == 0 || kind == "table" || kind == "fax";
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpusDir;
  // The corpus directory is recognised only as the first argument, and anything there that starts
  // with a dash is taken for a flag.
  if (argc > 1 && argv[1][0] != '-') {
    corpusDir = argv[1];
    // Closes the gap so that the benchmark library sees nothing but the program name and its
    // flags: {prog, dir, flag} becomes {prog, flag} with argc 2.
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  // Has to come before the first load, which is already made by the corpus check below.
  installCountingKernel();

  std::printf("CPU: %s (%ld online)\n", cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
#ifdef __clang__
  std::printf("compiler: clang %s\n", __clang_version__);
#else
  std::printf("compiler: gcc %s\n", __VERSION__);
#endif
  std::printf(
      "commit: %s%s\n", commandOutput("git -C " MIRL_SOURCE_DIR " rev-parse --short HEAD").c_str(),
      commandOutput("git -C " MIRL_SOURCE_DIR " status --porcelain --untracked-files=no").empty()
          ? ""
          : " (with uncommitted changes)");
  // The version text has several lines, and the first one is enough here.
  const std::string tiffVersion = TIFFGetVersion();
  std::printf("libtiff: %s\n", tiffVersion.substr(0, tiffVersion.find('\n')).c_str());
  std::fflush(stdout);

  // The generated page, written to a temporary file for the load.
  const uint32_t genWidth = 2480, genHeight = 3508;
  // mkstemp replaces the X characters in place, so this must be a writable array. Afterwards it
  // holds the real file name.
  char genPath[] = "/tmp/mirl-bench-XXXXXX";
  const int fd = mkstemp(genPath);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  {
    mirl::EncodeResult encoded = mirl::encodeImage(generatedPage(genWidth, genHeight), {});
    // The write is attempted only after a successful encode, and a short write counts as a
    // failure.
    if (!encoded.ok || write(fd, encoded.file.data(), encoded.file.size()) !=
                           static_cast<ssize_t>(encoded.file.size())) {
      std::fprintf(stderr, "cannot make the generated page: %s\n", encoded.error.c_str());
      return 1;
    }
    close(fd);
  }
  const std::string generatedName = "decode/generated-a4-300dpi/ours";
  // Registering runs nothing yet. The path is copied into the benchmark, and the file has to stay
  // until RunSpecifiedBenchmarks has returned.
  benchmark::RegisterBenchmark(generatedName.c_str(), benchOurs, std::string(genPath),
                               static_cast<int32_t>(genWidth), static_cast<int32_t>(genHeight))
      ->Unit(benchmark::kMillisecond);

  std::vector<CorpusPage> pages;
  if (!corpusDir.empty()) pages = readCorpus(corpusDir);
  if (pages.empty()) {
    std::printf(
        "no corpus pages%s%s: only the generated page runs (scripts/make-corpus makes "
        "them)\n",
        corpusDir.empty() ? "" : " in ", corpusDir.c_str());
  }
  std::vector<CorpusPage> checked;
  std::vector<std::string> failedChecks;
  for (const CorpusPage& p : pages) {
    HostBitmap ours, oursV2, oursBest;
    std::vector<uint8_t> tiff;
    const int32_t result = decodeOurs(p.mirlPath, p.width, p.height, ours);
    const int32_t resultV2 = decodeOurs(p.mirlV2Path, p.width, p.height, oursV2);
    // The best level's file must give the same picture too (a corpus made before there were
    // such files has none: scripts/make-corpus makes it again).
    const bool hasBest = access(p.mirlBestPath.c_str(), F_OK) == 0;
    // A missing best-level file counts as complete, and the hasBest test below then skips its
    // comparison.
    const int32_t resultBest =
        hasBest ? decodeOurs(p.mirlBestPath, p.width, p.height, oursBest) : MIRL_LOAD_COMPLETE;
    // The order matters: the TIFF is decoded once all loads have completed, and the comparisons
    // need the bitmap it fills.
    if (result != MIRL_LOAD_COMPLETE || resultV2 != MIRL_LOAD_COMPLETE ||
        resultBest != MIRL_LOAD_COMPLETE || !decodeTiff(p.tiffPath, tiff) ||
        !samePicture(ours, tiff, p.width, p.height) ||
        !samePicture(oursV2, tiff, p.width, p.height) ||
        (hasBest && !samePicture(oursBest, tiff, p.width, p.height))) {
      std::printf(
          "%s: the decoders disagree (fltLoad %d, coding variant 2: %d, best level: %d); not "
          "timed\n",
          p.name.c_str(), result, resultV2, resultBest);
      // The page gets no benchmark, but its name is kept and makes the exit status 1.
      failedChecks.push_back(p.name);
      continue;
    }
    checked.push_back(p);
    // Each page's decoders run one right after the other.
    benchmark::RegisterBenchmark(("decode/" + p.name + "/ours").c_str(), benchOurs, p.mirlPath,
                                 p.width, p.height)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + p.name + "/libtiff").c_str(), benchTiff, p.tiffPath,
                                 p.width, p.height)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("decode/" + p.name + "/ours-v2").c_str(), benchOurs, p.mirlV2Path,
                                 p.width, p.height)
        ->Unit(benchmark::kMillisecond);
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  unlink(genPath);

  std::printf("\nDecode, megapixels per second (CPU time, median of the runs):\n");
  // seconds gives -1 for a benchmark that did not run, for example one left out by a filter flag,
  // and then the line is omitted.
  if (double s = reporter.seconds(generatedName); s > 0) {
    std::printf("  generated page %u x %u through fltLoad: %.1f Mpx/s (%.2f ms)\n", genWidth,
                genHeight, genWidth * 1e-6 * genHeight / s, s * 1e3);
  }
  std::vector<double> ratios, textRatios, v2Ratios;
  double worst = 0;
  std::string worstPage;
  if (!checked.empty()) {
    std::printf("  %-26s %-12s %11s %8s %8s %8s %8s\n", "page", "kind", "size", "ours", "libtiff",
                "ratio", "ours-v2");
  }
  for (const CorpusPage& p : checked) {
    const double px = static_cast<double>(p.width) * p.height * 1e-6;
    const double ours = reporter.seconds("decode/" + p.name + "/ours");
    const double tiff = reporter.seconds("decode/" + p.name + "/libtiff");
    const double v2 = reporter.seconds("decode/" + p.name + "/ours-v2");
    if (ours <= 0 || tiff <= 0) continue;
    // Time over time gives the speed ratio: libtiff at 20 ms and ours at 10 ms is 2.00, so above 1
    // the module is faster.
    const double ratio = tiff / ours;
    ratios.push_back(ratio);
    if (isTextPage(p.kind)) textRatios.push_back(ratio);
    if (v2 > 0) v2Ratios.push_back(tiff / v2);
    // The empty name marks the first page, whose ratio is taken whatever it is.
    if (worstPage.empty() || ratio < worst) {
      worst = ratio;
      worstPage = p.name;
    }
    std::printf("  %-26s %-12s %5d x %-5d %8.0f %8.0f %8.2f %8.0f\n", p.name.c_str(),
                p.kind.c_str(), p.width, p.height, px / ours, px / tiff, ratio,
                v2 > 0 ? px / v2 : 0.0);
  }
  if (!ratios.empty()) {
    std::printf(
        "  geometric mean of ours/libtiff: %.3f over %zu pages (text pages %.3f, "
        "coding variant 2 %.3f); lowest %.3f (%s)\n",
        geometricMean(ratios), ratios.size(), geometricMean(textRatios), geometricMean(v2Ratios),
        worst, worstPage.c_str());
  }

  if (!checked.empty()) {
    std::printf("\nFile sizes, bytes:\n  %-26s %-12s %10s %10s %10s %10s %7s %7s\n", "page", "kind",
                "ours", "ours-v2", "TIFF G4", "JBIG1", "ours/G4", "ours/JBIG");
    std::vector<double> textSize, allSize;
    for (const CorpusPage& p : checked) {
      // Here smaller is better: 30000 bytes against 40000 for G4 gives 0.75. The sizes come from
      // the manifest, so this table does not depend on which benchmarks ran.
      const double ratio = static_cast<double>(p.mirlBytes) / static_cast<double>(p.g4Bytes);
      allSize.push_back(ratio);
      if (isTextPage(p.kind)) textSize.push_back(ratio);
      char jbig[32] = "-", jbigRatio[32] = "-";
      if (p.jbigBytes != 0) {
        std::snprintf(jbig, sizeof jbig, "%llu", static_cast<unsigned long long>(p.jbigBytes));
        std::snprintf(jbigRatio, sizeof jbigRatio, "%.2f",
                      static_cast<double>(p.mirlBytes) / static_cast<double>(p.jbigBytes));
      }
      std::printf("  %-26s %-12s %10llu %10llu %10llu %10s %7.3f %7s\n", p.name.c_str(),
                  p.kind.c_str(), static_cast<unsigned long long>(p.mirlBytes),
                  static_cast<unsigned long long>(p.mirlV2Bytes),
                  static_cast<unsigned long long>(p.g4Bytes), jbig, ratio, jbigRatio);
    }
    std::printf("  geometric mean of ours/G4: text pages %.3f (%zu pages), all pages %.3f\n",
                geometricMean(textSize), textSize.size(), geometricMean(allSize));
  }
  for (const auto& [name, message] : reporter.failed()) {
    std::printf("FAILED %s: %s\n", name.c_str(), message.c_str());
  }
  for (const std::string& name : failedChecks) {
    std::printf("FAILED %s: its files do not decode to the TIFF's picture\n", name.c_str());
  }
  // A benchmark that was filtered out does not count as a failure; a reported error or a failed
  // picture check does.
  return reporter.failed().empty() && failedChecks.empty() ? 0 : 1;
}
