// mirl-decode-split: where a decode's time goes. For each corpus page (the coding-variant-1
// file) it decodes every line once while recording what the entropy layer delivers (each new
// mode pair with its context, each repeat count, each run length with its colour), and then
// times, best of several runs:
//   whole    the line loop as the module runs it, modes and runs decoded from the stream;
//   entropy  the same symbols decoded from the stream in the same order, with no line work;
//   lines    line reconstruction with the recorded modes and runs, reading no bit;
//   libtiff  libtiff's G4 decoder on the page's TIFF file.
// The rows of the whole and the line-only decode are checked against each other. The two
// parts overlap in the whole decode, so they need not add up to it.
//
// Each page is also decoded once with the plainest entropy code (walks that call readBit once
// per level, the weight update through the parent links): its rows, the reader's position at
// the end and all 24 models, node by node, must be those of the module's decode. A page that
// differs is named and the program ends with status 1.
//
//   mirl-decode-split CORPUS_DIR [PAGE...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "abi/host_kernel.h"
#include "bench/tiff_strip.h"
#include "filter/decoder_state.h"
#include "filter/load_driver.h"
#include "linecode/line_decoder.h"
#include "tests/entropy/plain_coding.h"

namespace split {

// What the entropy layer delivered, in stream order.
struct Symbol {
  enum Kind : int32_t { NewPair, RepeatCount, RunLength } kind;
  int32_t argument;  // the mode context, or the run's colour
  int32_t first;     // the pair's first mode, the count or the run
  int32_t second;    // the pair's second mode
};

// The decoder state with a trace of every symbol its line decoding takes. The overloads
// below are found for it by argument-dependent lookup ahead of the general templates.
struct TracingState : mirl::DecoderState {
  std::vector<Symbol>* trace;
};

inline mirl::ModePair decodeNewPair(TracingState& s, int32_t context) {
  const mirl::ModePair p = mirl::decodeNewPair(static_cast<mirl::DecoderState&>(s), context);
  s.trace->push_back({Symbol::NewPair, context, p.first, p.second});
  return p;
}
inline int32_t decodeRepeatCount(TracingState& s) {
  const int32_t c = mirl::decodeRepeatCount(static_cast<mirl::DecoderState&>(s));
  s.trace->push_back({Symbol::RepeatCount, 0, c, 0});
  return c;
}
inline int32_t decodeRunLength(TracingState& s, int32_t tier3Width, int32_t colour) {
  const int32_t r = mirl::decodeRunLength(static_cast<mirl::DecoderState&>(s), tier3Width, colour);
  s.trace->push_back({Symbol::RunLength, colour, r, 0});
  return r;
}
inline int32_t nextMode(TracingState& s, mirl::DeferredMode& deferred) {
  return mirl::nextMode<TracingState>(s, deferred);
}
inline mirl::HorizontalRuns decodeHorizontalRuns(TracingState& s, int32_t tier3Width,
                                                 int32_t colour) {
  return mirl::decodeHorizontalRuns<TracingState>(s, tier3Width, colour);
}

// Line reconstruction fed from the recorded modes and runs.
struct ReplayState {
  std::vector<int32_t>::const_iterator modes;
  std::vector<int32_t>::const_iterator runs;
};
inline int32_t nextMode(ReplayState& s, mirl::DeferredMode& /*deferred*/) {
  return *s.modes++;
}
inline mirl::HorizontalRuns decodeHorizontalRuns(ReplayState& s, int32_t /*tier3Width*/,
                                                 int32_t /*colour*/) {
  const mirl::HorizontalRuns r{s.runs[0], s.runs[1]};
  s.runs += 2;
  return r;
}

// A replay that also keeps the modes and runs that line reconstruction took.
struct RecordingState : TracingState {
  std::vector<int32_t>* modes;
  std::vector<int32_t>* runs;
};
inline int32_t nextMode(RecordingState& s, mirl::DeferredMode& deferred) {
  const int32_t m = mirl::nextMode<TracingState>(s, deferred);
  s.modes->push_back(m);
  return m;
}
inline mirl::HorizontalRuns decodeHorizontalRuns(RecordingState& s, int32_t tier3Width,
                                                 int32_t colour) {
  const mirl::HorizontalRuns r = mirl::decodeHorizontalRuns<TracingState>(s, tier3Width, colour);
  s.runs->push_back(r.first);
  s.runs->push_back(r.second);
  return r;
}

// The decoder state whose symbols come from the plain entropy code.
struct PlainState : mirl::DecoderState {};

inline mirl::ModePair decodeNewPair(PlainState& s, int32_t context) {
  mirl::ModelBank& bank = s.models;
  constexpr mirl::ModePair refused{mirl::kRefusedMode, mirl::kRefusedMode};
  if (context < 0 || context >= mirl::kModeContexts) return refused;
  if (mirl::contextUsesModeModels(context)) {
    const int32_t first =
        mirl::plainDecodeAndCount(*bank.modeModels[context], s, mirl::kModeLiteralBits);
    if (first == mirl::kRefusedSymbol) return refused;
    const int32_t second =
        mirl::plainDecodeAndCount(*bank.modeModels[context + 1], s, mirl::kModeLiteralBits);
    if (second == mirl::kRefusedSymbol) return refused;
    return {first, second};
  }
  const int32_t value =
      mirl::plainDecodePairAndCount(*bank.pairModels[context], *bank.nibbleModel, s);
  if (value == mirl::kRefusedSymbol) return refused;
  return {value / 16, value % 16};
}
inline int32_t decodeRepeatCount(PlainState& s) {
  return mirl::plainDecodeAndCount(*s.models.repeatCountModel, s, mirl::kRepeatLiteralBits);
}
inline int32_t decodeRunLength(PlainState& s, int32_t tier3Width, int32_t colour) {
  const int32_t b =
      mirl::plainDecodeAndCount(mirl::runModel(s.models, colour, 1), s, mirl::kTier1LiteralBits);
  if (b == mirl::kRefusedSymbol || b < 32) return b;
  const int32_t d =
      mirl::plainDecodeAndCount(mirl::runModel(s.models, colour, 2), s, mirl::kTier2LiteralBits);
  if (d == mirl::kRefusedSymbol) return d;
  if (d < 16) return mirl::runFromTiers(b, d, 0);
  const int32_t e = mirl::plainDecodeAndCount(mirl::runModel(s.models, colour, 3), s, tier3Width);
  if (e == mirl::kRefusedSymbol) return e;
  return mirl::runFromTiers(b, d, e);
}

// The 24 models of two banks are the same, node by node.
bool sameModels(mirl::ModelBank& a, mirl::ModelBank& b) {
  bool same = true;
  for (int i = 0; i < 6; ++i) same &= mirl::sameModel(*a.runModels[i], *b.runModels[i]);
  same &= mirl::sameModel(*a.repeatCountModel, *b.repeatCountModel);
  same &= mirl::sameModel(*a.nibbleModel, *b.nibbleModel);
  for (int i : {0, 1, 8, 9}) same &= mirl::sameModel(*a.modeModels[i], *b.modeModels[i]);
  for (int i = 0; i < mirl::kModeContexts; ++i) {
    same &= mirl::sameModel(*a.pairModels[i], *b.pairModels[i]);
  }
  return same;
}

struct Page {
  std::string name;
  std::string mirl;
  std::string tiff;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t tier3Width = 3;
};

bool readHeader(Page& p) {
  std::ifstream in(p.mirl, std::ios::binary);
  uint8_t h[24];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  p.width = h[16] | static_cast<uint32_t>(h[17]) << 8;
  p.height = h[18] | static_cast<uint32_t>(h[19]) << 8;
  p.tier3Width = (h[21] & 0xC0) != 0 ? 6 : 3;
  const uint32_t variant = h[22] | static_cast<uint32_t>(h[23]) << 8;
  return variant == 1;  // the corpus's default files: coded lines only, line-end rule
}

// A decoder state reading the page's stream, as a load has it when decoding starts.
template <class State>
bool openStream(State& s, const Page& p) {
  if (!mirl::buildDecoderState(s, static_cast<int32_t>((p.width + 7) / 8))) return false;
  s.fileHandle = hkOpen(p.mirl.c_str(), HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (s.fileHandle < 0) return false;
  uint8_t header[24];
  hkRead(s.fileHandle, header, sizeof header);
  mirl::startBitReader(s);
  return true;
}

template <class State>
void closeStream(State& s) {
  hkClose(s.fileHandle);
  mirl::releaseDecoderState(s);
}

// Every line of the page, each against the one before, as the frame loop of a variant-1 file
// decodes them; the rows go into rows.
template <class State>
void decodeLines(State& s, const Page& p, std::vector<uint8_t>& rows) {
  const uint32_t bytes = (p.width + 7) / 8;
  std::vector<uint8_t> a(bytes + 1, 0xFF);
  std::vector<uint8_t> b(bytes + 1, 0xFF);
  const mirl::LineGeometry g{p.width, bytes + 1, true, p.tier3Width};
  mirl::DeferredMode deferred;
  mirl::LineChanges changesA;
  mirl::LineChanges changesB;
  mirl::setNoChanges(changesB, p.width);
  uint8_t* coding = a.data();
  uint8_t* reference = b.data();
  mirl::LineChanges* codingChanges = &changesA;
  mirl::LineChanges* referenceChanges = &changesB;
  rows.resize(static_cast<size_t>(bytes) * p.height);
  for (uint32_t r = 0; r < p.height; ++r) {
    std::memset(coding, 0, bytes);
    if (mirl::decodeLine(coding, reference, g, deferred, s, *referenceChanges, *codingChanges) ==
        mirl::LineResult::Terminated) {
      break;
    }
    std::memcpy(rows.data() + static_cast<size_t>(r) * bytes, coding, bytes);
    std::swap(coding, reference);
    std::swap(codingChanges, referenceChanges);
  }
}

template <class F>
double bestMilliseconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> t = std::chrono::steady_clock::now() - start;
    best = std::min(best, t.count());
  }
  return best;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirl-decode-split CORPUS_DIR [PAGE...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> wanted(argv + 2, argv + argc);
  std::vector<Page> pages;
  std::ifstream manifest(dir + "/pages.tsv");
  for (std::string line; std::getline(manifest, line);) {
    std::istringstream in(line);
    Page p;
    if (!(in >> p.name)) continue;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), p.name) == wanted.end()) {
      continue;
    }
    p.mirl = dir + "/" + p.name + ".mirl";
    p.tiff = dir + "/" + p.name + ".tif";
    if (readHeader(p)) pages.push_back(p);
  }
  if (pages.empty()) {
    std::fprintf(stderr, "mirl-decode-split: no pages in %s (scripts/make-corpus makes them)\n",
                 dir.c_str());
    return 1;
  }
  constexpr int kRuns = 15;
  std::printf("%-24s %9s %9s %6s %9s %6s %9s %15s\n", "page", "whole ms", "entropy", "share",
              "lines", "share", "libtiff", "entropy/libtiff");
  double logShare = 0;
  double logEntropyToTiff = 0;
  int differing = 0;
  for (const Page& p : pages) {
    std::vector<Symbol> trace;
    std::vector<int32_t> modes;
    std::vector<int32_t> runs;
    std::vector<uint8_t> traced;
    {
      RecordingState s{};
      s.trace = &trace;
      s.modes = &modes;
      s.runs = &runs;
      if (!openStream(s, p)) return 1;
      decodeLines(s, p, traced);
      closeStream(s);
    }
    {
      // The plain entropy code against the module's: rows, reader and models.
      mirl::DecoderState fast{};
      PlainState reference{};
      std::vector<uint8_t> fastRows;
      std::vector<uint8_t> referenceRows;
      if (!openStream(fast, p) || !openStream(reference, p)) return 1;
      decodeLines(fast, p, fastRows);
      decodeLines(reference, p, referenceRows);
      const bool same = fastRows == referenceRows && fast.bytePosition == reference.bytePosition &&
                        fast.bitMask == reference.bitMask &&
                        sameModels(fast.models, reference.models);
      closeStream(fast);
      closeStream(reference);
      if (!same) {
        std::printf("%s: the plain entropy code decodes it differently\n", p.name.c_str());
        ++differing;
      }
    }
    std::vector<uint8_t> rows;
    const double whole = bestMilliseconds(kRuns, [&] {
      mirl::DecoderState s{};
      openStream(s, p);
      decodeLines(s, p, rows);
      closeStream(s);
    });
    bool same = rows == traced;
    const double entropy = bestMilliseconds(kRuns, [&] {
      mirl::DecoderState s{};
      openStream(s, p);
      for (const Symbol& y : trace) {
        switch (y.kind) {
          case Symbol::NewPair:
            same &= mirl::decodeNewPair(s, y.argument).first == y.first;
            break;
          case Symbol::RepeatCount:
            same &= mirl::decodeRepeatCount(s) == y.first;
            break;
          case Symbol::RunLength:
            same &= mirl::decodeRunLength(s, p.tier3Width, y.argument) == y.first;
            break;
        }
      }
      closeStream(s);
    });
    const double lines = bestMilliseconds(kRuns, [&] {
      ReplayState s{modes.cbegin(), runs.cbegin()};
      decodeLines(s, p, rows);
    });
    same &= rows == traced;
    std::vector<uint8_t> bitmap;
    const double tiff =
        bestMilliseconds(kRuns, [&] { mirl::bench::decodeTiffStrip(p.tiff.c_str(), bitmap); });
    std::printf("%-24s %9.3f %9.3f %5.0f%% %9.3f %5.0f%% %9.3f %15.2f%s\n", p.name.c_str(), whole,
                entropy, 100 * entropy / whole, lines, 100 * lines / whole, tiff, entropy / tiff,
                same ? "" : "  (replay differs)");
    logShare += std::log(entropy / whole);
    logEntropyToTiff += std::log(entropy / tiff);
  }
  const double n = static_cast<double>(pages.size());
  std::printf(
      "geometric means over %zu pages: entropy share %.0f%%, entropy alone / libtiff %.2f\n",
      pages.size(), 100 * std::exp(logShare / n), std::exp(logEntropyToTiff / n));
  if (differing != 0) {
    std::printf("%d pages decode differently with the plain entropy code\n", differing);
    return 1;
  }
  std::printf("every page: the same rows, reader and models as the plain entropy code\n");
  return 0;
}

}  // namespace split

int main(int argc, char** argv) {
  return split::run(argc, argv);
}
