// What telling a file's own rows from made-up ones costs: the decode through the host library
// trusting the file (one decode, loadRows) against the checked decode (decodeFile, which uses
// the module's count of coded bits) and against the sampling analysis a module without that
// count gets, for the sample, the same page as the encoder writes it now and a cut of the
// sample.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "host/damage_analysis.h"
#include "host/plugin_host.h"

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

}  // namespace

BENCHMARK_MAIN();
