// The search's codings come back exactly under prices unlike any real page's. Models taught
// random symbols at random rates make the moves a T.6-style coder never takes the cheapest
// ones somewhere: modes set aside at line ends, P, repeats of every count running on into the
// next lines, H modes that code a run to the line end with its length, pairs never seen. The
// stream the search writes is decoded through the loaded module.
#include "encoder/line_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "entropy/adaptive_model.h"
#include "entropy/model_encoding.h"
#include "format/file_header.h"
#include "linecode/modes.h"
#include "tests/support/file_bytes.h"
#include "tests/support/load_harness.h"

namespace mirl::test {
namespace {

// Each model learns a few symbols of its alphabet, some many times, some once.
std::unique_ptr<ModelSet> taughtModels(std::mt19937& rng, int32_t tier3Width) {
  auto set = std::make_unique<ModelSet>();
  ModelBank& bank = set->bank;
  BitWriter sink;
  auto teach = [&](SmallModel& m, int32_t literals, int32_t bits) {
    const int32_t symbols = 1 + static_cast<int32_t>(rng() % 12);
    for (int32_t k = 0; k < symbols; ++k) {
      const int32_t symbol = static_cast<int32_t>(rng() % static_cast<uint32_t>(literals + 1));
      const int32_t times = 1 + static_cast<int32_t>(rng() % 200);
      for (int32_t t = 0; t < times; ++t) {
        encodeSymbol(m, sink, symbol, bits);  // `literals` is the end-of-stream symbol
        updateWeights(m, symbol);
      }
    }
  };
  for (int32_t colour = 0; colour < 2; ++colour) {
    teach(runModel(bank, colour, 1), 64, kTier1LiteralBits);
    teach(runModel(bank, colour, 2), 32, kTier2LiteralBits);
    teach(runModel(bank, colour, 3), 1 << tier3Width, tier3Width);
  }
  teach(*bank.repeatCountModel, 64, kRepeatLiteralBits);
  for (int32_t entry : {0, 1, 8, 9}) teach(*bank.modeModels[entry], 12, kModeLiteralBits);
  for (int32_t context = 0; context < kModeContexts; ++context) {
    PairModel& pair = *bank.pairModels[context];
    const int32_t values = 1 + static_cast<int32_t>(rng() % 30);
    for (int32_t k = 0; k < values; ++k) {
      const int32_t value =
          pairValue(static_cast<int32_t>(rng() % 12), static_cast<int32_t>(rng() % 12));
      const int32_t times = 1 + static_cast<int32_t>(rng() % 300);
      for (int32_t t = 0; t < times; ++t) {
        encodePairValue(pair, *bank.nibbleModel, sink, value);
        updateWeights(pair, value);
      }
    }
  }
  return set;
}

// Pictures with what the moves need: rows like the row above (V0 repeats across lines, set
// aside modes on rows that end in the line colour), edges moved a little (vertical modes),
// runs under longer runs (P), and rows that end in the other colour (H to the line end).
BilevelImage picture(int kind, uint32_t width, uint32_t height, std::mt19937& rng) {
  BilevelImage image = makeImage(width, height);
  std::vector<uint32_t> edges;
  for (uint32_t y = 0; y < height; ++y) {
    if (kind == 0 || edges.empty() || rng() % 4 == 0) {
      edges.clear();
      for (uint32_t x = rng() % 6; x < width; x += 1 + rng() % (kind == 2 ? 40 : 9)) {
        edges.push_back(x);
      }
    } else if (rng() % 2 == 0) {
      for (uint32_t& e : edges) e = std::min(width, e + static_cast<uint32_t>(rng() % 3));
    }
    int value = 1;
    size_t next = 0;
    for (uint32_t x = 0; x < width; ++x) {
      while (next < edges.size() && edges[next] <= x) {
        value ^= 1;
        ++next;
      }
      setPixelValue(image, x, y, kind == 3 && y % 3 == 1 ? 1 : value);
    }
  }
  return image;
}

// The search under the prices of `models`, written out and decoded; "" when every pixel
// comes back.
std::string searchedRoundTrip(const BilevelImage& image, uint16_t variant, int32_t tier3Width,
                              const ModelSet& prices, SearchResult& found) {
  const size_t lineBytes = image.stride + 1;
  std::vector<std::vector<uint8_t>> rows(image.height, std::vector<uint8_t>(lineBytes, 0));
  for (uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(&image.pixels[y * image.stride], image.stride, rows[y].begin());
    if ((image.width & 7) != 0)
      rows[y][image.stride - 1] &= static_cast<uint8_t>(0xFF00 >> (image.width & 7));
  }
  const std::vector<uint8_t> allOne(lineBytes, 0xFF);
  std::vector<SearchLine> lines;
  const bool flags = variantHasPairFlags(variant);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* above = y == 0 ? allOne.data() : rows[y - 1].data();
    // Every pair is coded in full: its flag bit is 0.
    lines.push_back({rows[y].data(), above, flags && y % 2 == 0 && y + 1 < image.height ? 0 : -1});
  }
  CodingSearch search(lines, image.width, variantAppliesLineEndRule(variant), tier3Width);
  if (!search.search(prices, 0, found)) return "no coding found";
  ModelSet fresh;
  BitWriter w;
  writeSearchEvents(found.events, tier3Width, fresh, w);
  HeaderFields h;
  h.width = static_cast<uint16_t>(image.width);
  h.height = static_cast<uint16_t>(image.height);
  h.flags = tier3Width == 6 ? 0xC0 : 0;
  h.variant = variant;
  TestKernel kernel;
  LoadOutcome out =
      loadBytes(kernel, fileBytes(h, w.bytes),
                LoadParams{static_cast<int32_t>(image.width), static_cast<int32_t>(image.height)});
  if (out.result != 1) return "result " + std::to_string(out.result);
  if (out.rows.size() != image.height) return "rows " + std::to_string(out.rows.size());
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      if (pixel(out.rows[y], static_cast<int>(x)) != pixelValue(image, x, y)) {
        return "pixel " + std::to_string(x) + ", " + std::to_string(y);
      }
    }
  }
  return {};
}

TEST(CodingSearch, CodingsUnderSkewedPricesComeBackExactly) {
  std::mt19937 rng(2026);
  uint64_t setAside = 0, repeatsAcross = 0;
  for (int round = 0; round < 40; ++round) {
    const int32_t tier3Width = round % 5 == 4 ? 6 : 3;
    const std::unique_ptr<ModelSet> prices = taughtModels(rng, tier3Width);
    const int kind = round % 4;
    const uint32_t width = 1 + rng() % 90;
    const uint32_t height = 1 + rng() % 24;
    const BilevelImage image = picture(kind, width, height, rng);
    for (uint16_t variant : {0, 1, 2}) {
      SearchResult found;
      EXPECT_EQ(searchedRoundTrip(image, variant, tier3Width, *prices, found), "")
          << "round " << round << ", picture " << kind << ", " << width << " x " << height
          << ", variant " << variant;
      setAside += found.setAside;
      repeatsAcross += found.repeatsAcross;
    }
  }
  // The rare moves were taken, not only offered.
  EXPECT_GT(setAside, 0u);
  EXPECT_GT(repeatsAcross, 0u);
}

}  // namespace
}  // namespace mirl::test
