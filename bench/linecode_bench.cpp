// The line-coding inner loops against plain pixel-at-a-time versions of the same work, on
// lines shaped like a scanned text page (long runs of 1, short runs of 0, each row's edges a
// pixel or two off the row above):
//   Interpolate      interpolateLine (whole bytes where the rows agree) against
//                    interpolateLineByPixel (the rule at every position);
//   ChangingElements findB1 walked along a line as V0 codings walk it, against a scan that
//                    tests one pixel at a time;
//   Paint            paintRun over every run of 1 of a line, against setting pixel by pixel.
// items_per_second is pixels per second; the ratio of a pair is the gain of the byte tables.
//
//   mirl-linecode-bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "linecode/interpolate.h"
#include "linecode/line_runs.h"
#include "linecode/pixel_tables.h"

namespace {

constexpr uint32_t kWidth = 2560;  // 8.5 inches at 300 dpi, rounded up to whole bytes
constexpr uint32_t kBytesPerLine = kWidth / 8;
constexpr int kLines = 64;

void setPixel(uint8_t* line, uint32_t x) {
  line[x >> 3] = static_cast<uint8_t>(line[x >> 3] | mirl::kPixelTables.pixelMask[x & 7]);
}

struct Page {
  std::vector<std::vector<uint8_t>> rows;  // kLines + 1 rows, each bytes per line + 1 bytes
};

// Rows of runs: 1 for 20 to 300 pixels, 0 for 2 to 12; every row moves each edge of the row
// above by -2 to 2 pixels.
const Page& page() {
  static const Page p = [] {
    std::mt19937 rng(5);
    std::vector<uint32_t> edges;  // where runs of 0 begin and end, in pairs
    for (uint32_t x = 0;;) {
      x += 20 + rng() % 280;
      const uint32_t end = x + 2 + rng() % 10;
      if (end >= kWidth) break;
      edges.push_back(x);
      edges.push_back(end);
      x = end;
    }
    Page out;
    for (int r = 0; r <= kLines; ++r) {
      std::vector<uint8_t> row(kBytesPerLine + 1, 0xFF);
      for (size_t i = 0; i + 1 < edges.size(); i += 2) {
        for (uint32_t x = edges[i]; x < edges[i + 1]; ++x) mirl::clearPixel(row.data(), x);
      }
      out.rows.push_back(row);
      for (size_t i = 0; i < edges.size(); ++i) {
        const uint32_t lower = i == 0 ? 0 : edges[i - 1] + 1;
        const uint32_t upper = i + 1 == edges.size() ? kWidth - 1 : edges[i + 1] - 1;
        const int32_t moved = static_cast<int32_t>(edges[i]) + static_cast<int32_t>(rng() % 5) - 2;
        edges[i] = std::clamp(static_cast<uint32_t>(moved), lower, upper);
      }
    }
    return out;
  }();
  return p;
}

template <void (*Interpolate)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t, uint32_t)>
void BM_Interpolate(benchmark::State& state) {
  const Page& p = page();
  std::vector<uint8_t> C(kBytesPerLine + 1);
  for (auto _ : state) {
    for (int r = 0; r < kLines; ++r) {
      Interpolate(p.rows[r].data(), p.rows[r + 1].data(), C.data(), kWidth, kBytesPerLine);
    }
    benchmark::DoNotOptimize(C.data());
  }
  state.SetItemsProcessed(state.iterations() * kLines * kWidth);
}
BENCHMARK(BM_Interpolate<mirl::interpolateLine>)->Name("Interpolate/ByteWise");
BENCHMARK(BM_Interpolate<mirl::interpolateLineByPixel>)->Name("Interpolate/ByPixel");

uint32_t findB1ByPixel(const uint8_t* reference, uint32_t a0, int32_t colour, uint32_t width) {
  for (uint32_t x = a0 + 1; x < width; ++x) {
    const int32_t v = mirl::pixelAt(reference, x);
    if (v != mirl::pixelAt(reference, x - 1) && v != colour) return x;
  }
  return width;
}

// a0 moves to b1 and the colour flips, as a line of V0 codings copies the reference line.
template <uint32_t (*FindB1)(const uint8_t*, uint32_t, int32_t, uint32_t)>
void BM_ChangingElements(benchmark::State& state) {
  const Page& p = page();
  uint64_t steps = 0;
  for (auto _ : state) {
    for (int r = 0; r < kLines; ++r) {
      const uint8_t* reference = p.rows[r].data();
      uint32_t a0 = 0;
      int32_t colour = 1;
      uint32_t b1 = FindB1(reference, 0, 1, kWidth);
      while (a0 < kWidth) {
        a0 = b1;
        colour ^= 1;
        b1 = FindB1(reference, a0, colour, kWidth);
        ++steps;
      }
    }
    benchmark::DoNotOptimize(steps);
  }
  state.SetItemsProcessed(state.iterations() * kLines * kWidth);
}
BENCHMARK(BM_ChangingElements<mirl::findB1>)->Name("ChangingElements/ByteTable");
BENCHMARK(BM_ChangingElements<findB1ByPixel>)->Name("ChangingElements/ByPixel");

struct Run {
  uint32_t start, end;
};

const std::vector<std::vector<Run>>& runsOfOne() {
  static const std::vector<std::vector<Run>> runs = [] {
    std::vector<std::vector<Run>> out;
    for (int r = 0; r < kLines; ++r) {
      const uint8_t* row = page().rows[r].data();
      std::vector<Run> line;
      for (uint32_t x = 0; x < kWidth;) {
        const uint32_t n =
            static_cast<uint32_t>(mirl::measureRun(row, x, static_cast<int32_t>(kWidth - x)));
        if (mirl::pixelAt(row, x) != 0) line.push_back({x, x + n});
        x += n;
      }
      out.push_back(line);
    }
    return out;
  }();
  return runs;
}

void paintByPixel(uint8_t* line, uint32_t start, uint32_t end, uint32_t length) {
  for (uint32_t x = start; x < end && x < 8 * length; ++x) setPixel(line, x);
}

template <void (*Paint)(uint8_t*, uint32_t, uint32_t, uint32_t)>
void BM_Paint(benchmark::State& state) {
  const auto& runs = runsOfOne();
  std::vector<uint8_t> line(kBytesPerLine + 1);
  for (auto _ : state) {
    for (const std::vector<Run>& row : runs) {
      std::fill(line.begin(), line.end(), 0);
      for (const Run& run : row) Paint(line.data(), run.start, run.end, kBytesPerLine + 1);
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines * kWidth);
}
BENCHMARK(BM_Paint<mirl::paintRun>)->Name("Paint/ByteWise");
BENCHMARK(BM_Paint<paintByPixel>)->Name("Paint/ByPixel");

}  // namespace

BENCHMARK_MAIN();
