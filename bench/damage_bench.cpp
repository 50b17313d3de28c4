// What telling a file's own rows from made-up ones costs: the decode through the host library
// trusting the file (one decode, loadRows) against the checked decode (decodeFile, which uses
// the module's count of coded bits) and against the sampling analysis a module without that
// count gets, for the sample, the same page as the encoder writes it now and a cut of the
// sample.
//
//   mirl-damage-bench [benchmark flags]
//   mirl-damage-bench --figures CORPUS_DIR
//
// --figures prints, side by side in one run: the CPU time (every thread of the process) of
// the checked decodes against the trusting one, per corpus page and as a geometric mean, on
// the pages with their coded data as long as the decode needs (unpadded) and padded with zero
// bytes to a multiple of five; and, over every cut of the sample and the cuts one to eight
// bytes short of 216 pages with a small mark in their last rows, the rows each check kept
// against the rows the cut's bytes determine, and the cuts called complete with rows that are
// not the whole file's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "host/damage_analysis.h"
#include "host/plugin_host.h"
#include "tests/support/stepwise_decode.h"

namespace {

namespace fs = std::filesystem;

class NullSink : public mirl::RowSink {
 public:
  void begin(const mirl::RowFormat& /*format*/) override {}
  void row(const uint8_t* pixels, int32_t /*index*/) override { benchmark::DoNotOptimize(pixels); }
  void end() override {}
};

const mirl::FilterModule& module() {
  static const mirl::FilterModule m(MIRL_MODULE_PATH);
  return m;
}

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files, written once to a private folder: the sample, the sample's page encoded again,
// and the sample cut in the middle.
const std::string& file(int which) {
  static const std::vector<std::string> paths = [] {
    std::string pattern = (fs::temp_directory_path() / "mirl-damage-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const std::vector<uint8_t> sample =
        readBytes(fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl");
    // The sample's rows, encoded again.
    const mirl::Identification id =
        mirl::identify(module(), (fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl").string());
    struct Collect : mirl::RowSink {
      mirl::BilevelImage image;
      void begin(const mirl::RowFormat& f) override {
        image = mirl::makeImage(static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height));
      }
      void row(const uint8_t* pixels, int32_t y) override {
        for (uint32_t x = 0; x < image.width; ++x) {
          mirl::setPixelValue(image, x, static_cast<uint32_t>(y),
                              (pixels[x / 8] >> (7 - x % 8)) & 1);
        }
      }
      void end() override {}
    } collect;
    mirl::loadRows(module(), (fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl").string(),
                   id.summary, collect);
    const std::vector<uint8_t> again = mirl::encodeImage(collect.image, mirl::EncodeOptions{}).file;
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes, size_t size) {
      const fs::path path = dir / name;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
      return path.string();
    };
    return std::vector<std::string>{write("sample.mirl", sample, sample.size()),
                                    write("encoded.mirl", again, again.size()),
                                    write("cut.mirl", sample, sample.size() / 2)};
  }();
  return paths[static_cast<size_t>(which)];
}

// range(1): 0 trusted, 1 checked through the count, 2 checked by sampling.
void BM_Decode(benchmark::State& state) {
  const std::string& path = file(static_cast<int>(state.range(0)));
  const int64_t how = state.range(1);
  const mirl::Identification id = mirl::identify(module(), path);
  for (auto _ : state) {
    NullSink sink;
    mirl::LoadReport report = how == 0
                                  ? mirl::loadRows(module(), path, id.summary, sink)
                                  : mirl::decodeFile(module(), path, id.summary, sink, {how == 1});
    benchmark::DoNotOptimize(report.rowsDecoded);
  }
  state.SetLabel(std::string(state.range(0) == 0   ? "sample"
                             : state.range(0) == 1 ? "encoded"
                                                   : "cut") +
                 (how == 0   ? ", trusted"
                  : how == 1 ? ", checked by the count"
                             : ", checked by sampling"));
}
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// ---- Figures ---------------------------------------------------------------------------

const mirl::FilterModule& sampledModule() {
  static const mirl::FilterModule m(MIRL_MODULE_PATH, false);
  return m;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

class KeepingSink : public mirl::RowSink {
 public:
  void begin(const mirl::RowFormat& f) override {
    width = f.width;
    bytes_ = static_cast<size_t>((f.width + 7) / 8);
  }
  void row(const uint8_t* pixels, int32_t /*index*/) override {
    rows.emplace_back(pixels, pixels + bytes_);
  }
  void end() override {}
  std::vector<std::vector<uint8_t>> rows;
  int32_t width = 0;

 private:
  size_t bytes_ = 0;
};

// Whether a row the host gave holds the pixels of the step-by-step decode's row.
bool samePixels(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int32_t width) {
  const auto mask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  return got.size() == want.size() && std::equal(want.begin(), want.end() - 1, got.begin()) &&
         ((got.back() ^ want.back()) & mask) == 0;
}

enum class Way { Trusted, Counted, Sampled };

mirl::LoadReport decodeWay(Way way, const std::string& path, mirl::RowSink& sink) {
  const mirl::FilterModule& m = way == Way::Sampled ? sampledModule() : module();
  const mirl::Identification id = mirl::identify(m, path);
  if (way == Way::Trusted) return mirl::loadRows(m, path, id.summary, sink);
  return mirl::decodeFile(m, path, id.summary, sink);
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes, size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
}

// The file cut to the bytes its decode needs, and padded with zero bytes to a multiple of
// five bytes of coded data.
std::vector<uint8_t> unpadded(const std::vector<uint8_t>& file) {
  const mirl::test::StepwiseDecode d = mirl::test::decodeStepwise(file);
  const size_t needed = static_cast<size_t>(mirl::kHeaderSize + (d.bitsAtEnd + 7) / 8);
  return {file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(needed, file.size()))};
}
std::vector<uint8_t> padded(std::vector<uint8_t> file) {
  file.resize(file.size() + (5 - (file.size() - mirl::kHeaderSize) % 5) % 5, 0);
  return file;
}

void cpuFigures(const fs::path& corpus, const fs::path& dir) {
  std::ifstream tsv(corpus / "pages.tsv");
  std::string line;
  double logs[2][2] = {};  // [unpadded, padded][counted, sampled] over trusted
  int pages = 0;
  std::printf("CPU time of a checked decode over a trusting one (best of 5 rounds)\n");
  std::printf("%-26s %21s   %21s\n", "", "unpadded", "padded");
  std::printf("%-26s %10s %10s   %10s %10s\n", "page", "counted", "sampled", "counted", "sampled");
  while (std::getline(tsv, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    const std::vector<uint8_t> file = readBytes(corpus / (name + ".mirl"));
    if (file.size() <= static_cast<size_t>(mirl::kHeaderSize)) continue;
    const std::vector<uint8_t> forms[2] = {unpadded(file), padded(unpadded(file))};
    double ratio[2][2];
    for (int f = 0; f < 2; ++f) {
      const fs::path path = dir / ("page" + std::to_string(f) + ".mirl");
      writeFile(path, forms[f], forms[f].size());
      double best[3] = {1e9, 1e9, 1e9};
      for (int round = 0; round < 5; ++round) {
        for (const Way way : {Way::Trusted, Way::Counted, Way::Sampled}) {
          NullSink sink;
          const double start = cpuSeconds();
          decodeWay(way, path.string(), sink);
          const double used = cpuSeconds() - start;
          double& b = best[static_cast<int>(way)];
          b = std::min(b, used);
        }
      }
      for (int w = 0; w < 2; ++w) {
        ratio[f][w] = best[1 + w] / std::max(best[0], 1e-6);
        logs[f][w] += std::log(ratio[f][w]);
      }
    }
    ++pages;
    std::printf("%-26s %10.3f %10.2f   %10.3f %10.2f\n", name.c_str(), ratio[0][0], ratio[0][1],
                ratio[1][0], ratio[1][1]);
  }
  if (pages == 0) return;
  std::printf("%-26s %10.3f %10.2f   %10.3f %10.2f   (geometric mean of %d pages)\n\n", "all",
              std::exp(logs[0][0] / pages), std::exp(logs[0][1] / pages),
              std::exp(logs[1][0] / pages), std::exp(logs[1][1] / pages), pages);
}

// A blank page with a small mark in its last rows, of a size and place from the seed.
mirl::BilevelImage markedPage(uint32_t seed) {
  std::mt19937 rng(seed);
  mirl::BilevelImage image = mirl::makeImage(400, 300);
  std::fill(image.pixels.begin(), image.pixels.end(), 0xFF);
  const uint32_t w = 2 + rng() % 12, h = 1 + rng() % 6;
  const uint32_t x0 = rng() % (image.width - w), y0 = image.height - h - rng() % 30;
  for (uint32_t y = y0; y < y0 + h; ++y) {
    for (uint32_t x = x0; x < x0 + w; ++x) mirl::setPixelValue(image, x, y, rng() % 4 == 0);
  }
  return image;
}

struct CutTally {
  int64_t cuts = 0, kept = 0, determined = 0, wrongComplete = 0, wrongRows = 0;
};

// Decodes the cuts of a file in `sizes` every way but trusting and adds up what they kept.
void tallyCuts(const std::vector<uint8_t>& whole, const std::vector<size_t>& sizes,
               const fs::path& dir, CutTally tally[2], int sampledStride) {
  const mirl::test::StepwiseDecode reference = mirl::test::decodeStepwise(whole);
  const fs::path path = dir / "cut.mirl";
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t size = sizes[i];
    writeFile(path, whole, size);
    const int64_t bits = 8 * static_cast<int64_t>(size - mirl::kHeaderSize);
    int64_t determined = 0;
    while (determined < static_cast<int64_t>(reference.bitsAtRow.size()) &&
           reference.bitsAtRow[static_cast<size_t>(determined)] <= bits) {
      ++determined;
    }
    for (int w = 0; w < 2; ++w) {
      if (w == 1 && i % static_cast<size_t>(sampledStride) != 0) continue;
      KeepingSink sink;
      const mirl::LoadReport r =
          decodeWay(w == 0 ? Way::Counted : Way::Sampled, path.string(), sink);
      CutTally& t = tally[w];
      ++t.cuts;
      t.kept += r.rowsDecoded;
      t.determined += determined;
      bool wrong = false;
      for (int32_t y = 0; y < r.rowsDecoded && !wrong; ++y) {
        const std::vector<uint8_t>& want = reference.rows[static_cast<size_t>(y)];
        wrong = !samePixels(sink.rows[static_cast<size_t>(y)], want, sink.width);
      }
      if (wrong) ++t.wrongRows;
      if (r.status == mirl::LoadStatus::Complete && bits < reference.bitsAtEnd) ++t.wrongComplete;
    }
  }
}

void printTally(const char* what, const CutTally tally[2]) {
  const char* ways[2] = {"count of bits", "sampling"};
  for (int w = 0; w < 2; ++w) {
    const CutTally& t = tally[w];
    std::printf(
        "  %-34s %-14s %6lld cuts: rows kept %lld of %lld determined (%.2f %%), "
        "%lld called complete wrongly, %lld with a kept row not the whole file's\n",
        what, ways[w], static_cast<long long>(t.cuts), static_cast<long long>(t.kept),
        static_cast<long long>(t.determined),
        t.determined > 0 ? 100.0 * static_cast<double>(t.kept) / static_cast<double>(t.determined)
                         : 100.0,
        static_cast<long long>(t.wrongComplete), static_cast<long long>(t.wrongRows));
  }
}

void cutFigures(const fs::path& dir) {
  std::printf("Rows kept from cut files against the rows their bytes determine\n");
  const std::vector<uint8_t> sample = readBytes(fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl");
  std::vector<size_t> every;
  for (size_t size = mirl::kHeaderSize; size < sample.size(); ++size) every.push_back(size);
  CutTally sampleTally[2];
  tallyCuts(sample, every, dir, sampleTally, 16);
  printTally("every cut of the sample (sampling: every 16th)", sampleTally);
  CutTally marked[2];
  for (uint32_t seed = 0; seed < 216; ++seed) {
    const std::vector<uint8_t> file =
        mirl::encodeImage(markedPage(seed), mirl::EncodeOptions{}).file;
    std::vector<size_t> sizes;
    for (size_t shortBy = 1; shortBy <= 8 && shortBy + mirl::kHeaderSize < file.size(); ++shortBy) {
      sizes.push_back(file.size() - shortBy);
    }
    tallyCuts(file, sizes, dir, marked, 1);
  }
  printTally("216 marked pages, 1-8 bytes short", marked);
}

int figures(const fs::path& corpus) {
  std::string pattern = (fs::temp_directory_path() / "mirl-damage-figures-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  cpuFigures(corpus, dir);
  cutFigures(dir);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--figures") == 0) return figures(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
