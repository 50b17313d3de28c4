#include "encoder/line_search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "entropy/adaptive_model.h"
#include "entropy/model_encoding.h"
#include "linecode/line_runs.h"
#include "linecode/modes.h"
#include "linecode/pixel_tables.h"
#include "linecode/run_length.h"

namespace mirl {

namespace {

// Costs in bits. Within a line they are counted from the least cost of the next line's start,
// so that they stay small whatever the size of the image; a sum of two never overflows.
using Cost = int32_t;
constexpr Cost kNever = Cost{1} << 29;  // no coding reaches this state

Cost add(Cost a, Cost b) {
  return std::min(a + b, kNever);
}

constexpr int32_t kSecondModes = 12;  // second modes a pair may carry on with: 0 to 11
constexpr int32_t kQueues = 24;       // free with context 0 to 11, or second mode 0 to 11 waiting
constexpr int32_t kPendingBase = 12;
constexpr int32_t kRepeatQueues = 13;  // after a repeat: a second mode 0 to 11 waits, or free(11)
constexpr int32_t kMaxCount = 64;

// What the decoder holds between two coded lines. A mode set aside and a repeat in progress
// never meet: a mode is set aside only by a step that took it from a pair, which a repeat in
// progress would have pre-empted.
constexpr int32_t kBoundaryNone = 0;                                  // + queue
constexpr int32_t kBoundaryDeferred = kQueues;                        // + 24 * aside index + queue
constexpr int32_t kBoundaryRepeat = kBoundaryDeferred + 9 * kQueues;  // + 13 * (left - 1) + rq
constexpr int32_t kBoundaries = kBoundaryRepeat + (kMaxCount - 1) * kRepeatQueues;

// The modes that can be set aside: VR4 to VR1, VL1 to VL4 and P.
int32_t asideIndex(int32_t mode) {
  return mode < kV0 ? mode : mode < kH ? mode - 1 : 8;
}
int32_t asideMode(int32_t index) {
  return index < 4 ? index : index < 8 ? index + 1 : kP;
}

int32_t repeatQueue(int32_t rq) {
  return rq < kSecondModes ? kPendingBase + rq : kV0Repeat;  // free with context 11
}

// Code lengths in bits of everything a coding can write, read off a model set.
struct Prices {
  // By first and second mode with the contexts side by side, so that a pair is priced for
  // every context at once.
  Cost pair[kSecondModes][kSecondModes][kModeContexts];  // first, second, context
  Cost count[kMaxCount + 1];
  Cost tier[2][3][65];  // colour, tier, value
  int32_t tier3Width = 3;

  Cost run(int32_t colour, int32_t length) const {
    const RunTiers t = tiersForRun(length, tier3Width);
    Cost bits = tier[colour][0][t.b];
    if (t.count >= 2) bits = add(bits, tier[colour][1][t.d]);
    if (t.count == 3) bits = add(bits, tier[colour][2][t.e]);
    return bits;
  }
};

template <int32_t S>
Cost symbolCost(const AdaptiveModel<S>& m, int32_t c, int32_t literalBits) {
  const int32_t known = codeLength(m, c);
  if (known >= 0) return known;
  return codeLength(m, AdaptiveModel<S>::kEscape) + literalBits;
}

void readPrices(const ModelSet& set, int32_t tier3Width, int32_t horizontalBonus, Prices& p) {
  const ModelBank& bank = set.bank;
  p.tier3Width = tier3Width;
  const SmallModel& nibble = *bank.nibbleModel;
  for (int32_t context = 0; context < kModeContexts; ++context) {
    for (int32_t first = 0; first < kSecondModes; ++first) {
      for (int32_t second = 0; second < kSecondModes; ++second) {
        Cost bits;
        if (contextUsesModeModels(context)) {
          bits = symbolCost(*bank.modeModels[context], first, kModeLiteralBits) +
                 symbolCost(*bank.modeModels[context + 1], second, kModeLiteralBits);
        } else {
          const PairModel& pair = *bank.pairModels[context];
          const int32_t value = pairValue(first, second);
          const int32_t known = codeLength(pair, value);
          bits = known >= 0 ? known
                            : codeLength(pair, PairModel::kEscape) +
                                  symbolCost(nibble, first, kNibbleLiteralBits) +
                                  symbolCost(nibble, second, kNibbleLiteralBits);
        }
        const int32_t horizontals = (first == kH ? 1 : 0) + (second == kH ? 1 : 0);
        p.pair[first][second][context] = std::max(bits - horizontalBonus * horizontals, 1);
      }
    }
  }
  // A count of 64 is the repeat-count model's end-of-stream symbol.
  for (int32_t c = 0; c <= kMaxCount; ++c) {
    p.count[c] = symbolCost(*bank.repeatCountModel, c, kRepeatLiteralBits);
  }
  const int32_t widths[3] = {kTier1LiteralBits, kTier2LiteralBits, tier3Width};
  for (int32_t colour = 0; colour < 2; ++colour) {
    for (int32_t tier = 0; tier < 3; ++tier) {
      const SmallModel& m = *bank.runModels[3 * colour + tier];
      for (int32_t v = 0; v <= 64; ++v) {
        p.tier[colour][tier][v] =
            v < (1 << widths[tier]) || v == 64 ? symbolCost(m, v, widths[tier]) : kNever;
      }
    }
  }
}

// The changing elements of a line: pixels whose value differs from the pixel before them
// (before the line stands a pixel of value 1), so even entries begin runs of 0 and odd ones
// runs of 1; then three entries of W.
std::vector<uint32_t> changesOf(const uint8_t* line, uint32_t width) {
  std::vector<uint32_t> at;
  int32_t before = 1;
  for (uint32_t x = 0; x < width;) {
    const int32_t value = pixelAt(line, x);
    if (value != before) at.push_back(x);
    before = value;
    x += static_cast<uint32_t>(measureRun(line, x, static_cast<int32_t>(width - x)));
  }
  at.insert(at.end(), 3, width);
  return at;
}

struct LineGeometryData {
  const uint8_t* coding;
  std::vector<uint32_t> codingChanges;
  std::vector<uint32_t> referenceChanges;
  std::vector<uint32_t> positions;  // every a0 a step can leave, ascending; the last is W
  std::vector<uint32_t> pieceEnds;  // where the pieces of long second runs end, ascending
  // For each position, the first coding and reference change after it; for each change, its
  // position's number (the three entries of W: the number of W), -1 for a reference change
  // no step can end at.
  std::vector<uint32_t> codingAfter, referenceAfter;
  std::vector<int32_t> codingAt, referenceAt;
  int32_t flag;
  bool allV0 = false;  // V0 steps from the line start rebuild it
};

// One step from a state: where it leaves a0 and the colour, what it costs beyond its mode
// code (H: its runs), and whether it finishes the line by setting its mode aside.
struct Move {
  int32_t mode;
  int32_t next;  // state index
  bool aside;
  Cost payload;
  int32_t r1, r2;  // H
};

}  // namespace

struct CodingSearch::Impl {
  uint32_t width;
  bool lineEndRule;
  int32_t tier3Width;
  int32_t longest;
  std::vector<LineGeometryData> lines;
  std::vector<bool> allV0After;  // every line after this one is rebuilt by V0 steps alone

  Prices prices{};

  // Per line, while it is searched.
  const LineGeometryData* line = nullptr;
  const Cost* nextStart = nullptr;  // the next line's start costs by boundary state
  bool lastLine = false;
  std::vector<Cost> value;          // by state and queue
  mutable std::vector<int32_t> v0;  // by state: the state a V0 step leads to, -1 if it does not fit
  int32_t endState = 0;             // a0 = W

  // The start costs of every line by boundary state, counted from their least.
  std::vector<std::vector<Cost>> startCost;
  // What the cheapest coding does from each state of each line: for each context the pair
  // (12 x first + second), then for each queue after a repeat its count.
  static constexpr int32_t kChoices = kModeContexts + kRepeatQueues;
  static constexpr uint8_t kNoChoice = 0xFF;
  std::vector<std::vector<uint8_t>> choices;

  Impl(const std::vector<SearchLine>& input, uint32_t w, bool rule, int32_t t3)
      : width(w), lineEndRule(rule), tier3Width(t3), longest(longestCodedRun(t3)) {
    lines.reserve(input.size());
    for (const SearchLine& in : input) {
      LineGeometryData g;
      g.coding = in.coding;
      g.flag = in.flag;
      g.codingChanges = changesOf(in.coding, w);
      g.referenceChanges = changesOf(in.reference, w);
      std::vector<uint32_t>& pos = g.positions;
      pos.push_back(0);
      for (uint32_t x : g.codingChanges) pos.push_back(x);
      // P leaves a0 at b2 inside a run of the coding line, where both lines have the run's
      // colour: reference changes where the lines differ are no place a step can leave.
      for (uint32_t x : g.referenceChanges) {
        if (x < w && pixelAt(in.coding, x) == pixelAt(in.reference, x)) pos.push_back(x);
      }
      // Second runs too long for the tiers are coded in pieces: H modes whose first run is 0.
      const std::vector<uint32_t>& cc = g.codingChanges;
      for (size_t i = 0; i + 1 < cc.size(); ++i) {
        for (uint64_t x = uint64_t{cc[i]} + static_cast<uint64_t>(longest); x < cc[i + 1];
             x += static_cast<uint64_t>(longest)) {
          g.pieceEnds.push_back(static_cast<uint32_t>(x));
        }
      }
      std::sort(g.pieceEnds.begin(), g.pieceEnds.end());
      pos.insert(pos.end(), g.pieceEnds.begin(), g.pieceEnds.end());
      std::sort(pos.begin(), pos.end());
      pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
      pos.erase(std::upper_bound(pos.begin(), pos.end(), w), pos.end());
      index(pos, g.codingChanges, g.codingAfter, g.codingAt);
      index(pos, g.referenceChanges, g.referenceAfter, g.referenceAt);
      lines.push_back(std::move(g));
    }
    for (LineGeometryData& g : lines) {
      line = &g;
      g.allV0 = v0ChainFromStartEnds();
    }
    allV0After.assign(lines.size(), true);
    for (size_t i = lines.size(); i-- > 1;) allV0After[i - 1] = allV0After[i] && lines[i].allV0;
  }

  // ---- the line's geometry ----

  static void index(const std::vector<uint32_t>& pos, const std::vector<uint32_t>& changes,
                    std::vector<uint32_t>& after, std::vector<int32_t>& at) {
    after.resize(pos.size());
    at.resize(changes.size());
    size_t k = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      while (k + 3 < changes.size() && changes[k] <= pos[i]) ++k;
      after[i] = static_cast<uint32_t>(k);
    }
    size_t i = 0;
    for (size_t c = 0; c < changes.size(); ++c) {
      while (pos[i] < changes[c]) ++i;
      at[c] = pos[i] == changes[c] ? static_cast<int32_t>(i) : -1;  // -1: no step ends there
    }
  }

  int32_t stateOf(uint32_t x, int32_t colour) const {
    if (x >= width) return endState;
    const std::vector<uint32_t>& pos = line->positions;
    const auto i = static_cast<int32_t>(std::lower_bound(pos.begin(), pos.end(), x) - pos.begin());
    return 2 * i + colour;
  }

  // The state of a0 at position number `at` with the colour; a0 = W is one state.
  int32_t stateAt(int32_t at, int32_t colour) const {
    const int32_t state = 2 * at + colour;
    return state >= endState ? endState : state;
  }

  // What every step from one state measures: b1 and b2; a1, the first pixel at or after a0
  // whose value is not the colour (or W); a2, the next change after a1; and the positions'
  // numbers, so that no step searches.
  struct Around {
    uint32_t a0, b1, b2, a1, a2;
    int32_t colour;
    int32_t a1At, a2At, b2At;  // position numbers
  };

  // State 1 is a0 = 0 with colour 1, the line start, where b1 is the first change of value 0
  // (a first pixel of 0 is one); elsewhere b1 is the first change right of a0 whose value is
  // not the colour.
  Around around(int32_t state) const {
    const LineGeometryData& g = *line;
    const auto i = static_cast<size_t>(state / 2);
    Around at;
    at.a0 = g.positions[i];
    at.colour = state & 1;
    const size_t k = g.codingAfter[i];
    if (pixelAt(g.coding, at.a0) != at.colour) {
      at.a1 = at.a0;
      at.a1At = static_cast<int32_t>(i);
      at.a2 = g.codingChanges[k];
      at.a2At = g.codingAt[k];
    } else {
      at.a1 = g.codingChanges[k];
      at.a1At = g.codingAt[k];
      at.a2 = g.codingChanges[k + 1];
      at.a2At = g.codingAt[k + 1];
    }
    size_t j = 0;
    if (state != 1) {
      j = g.referenceAfter[i];
      if ((j & 1) != static_cast<size_t>(at.colour == 0 ? 1 : 0)) ++j;
    }
    at.b1 = g.referenceChanges[j];
    at.b2 = g.referenceChanges[j + 1];
    at.b2At = g.referenceAt[j + 1];
    return at;
  }

  // The step of mode m (0 to 10) from a0 with the colour; false when it does not rebuild the
  // line. Vertical modes must land on the next change, P must stay short of it.
  bool moveOf(int32_t m, const Around& at, Move& mv) const {
    const uint32_t a0 = at.a0, b1 = at.b1, a1 = at.a1;
    const int32_t colour = at.colour;
    mv.mode = m;
    mv.aside = false;
    mv.payload = 0;
    if (m <= kVL4) {
      int64_t to;
      if (b1 == width && (m < kV0 || lineEndRule)) {
        to = width;
        mv.aside = m != kV0;
      } else {
        to = int64_t{b1} + verticalOffset(m);
        if (to < 0) return false;  // would wrap: not worth coding
        if (m >= kV0 && to < a0) to = a0;
      }
      if (to != a1) return false;
      mv.next = stateAt(at.a1At, 1 - colour);
      return true;
    }
    if (m == kP) {
      if (b1 == width) {
        if (a1 != width) return false;
        mv.aside = true;
        mv.next = endState;
        return true;
      }
      if (at.b2 >= a1) return false;
      mv.next = stateAt(at.b2At, colour);
      return true;
    }
    // H: the run to the next change, then the run of the other colour after it.
    const uint32_t r1 = a1 - a0;
    if (r1 > static_cast<uint32_t>(longest)) return false;
    mv.r1 = static_cast<int32_t>(r1);
    mv.payload = prices.run(colour, mv.r1);
    if (a1 == width) {
      mv.r2 = 0;
      mv.payload += prices.run(1 - colour, 0);
      mv.next = endState;
      return true;
    }
    const uint32_t a2 = at.a2;
    const uint32_t r2 = a2 - a1;
    if (a2 == width) {
      // To the line end: as 0, "the rest of the line", or as its length, whichever is cheaper.
      Cost rest = prices.run(1 - colour, 0);
      mv.r2 = 0;
      if (r2 <= static_cast<uint32_t>(longest)) {
        const Cost exact = prices.run(1 - colour, static_cast<int32_t>(r2));
        if (exact < rest) {
          rest = exact;
          mv.r2 = static_cast<int32_t>(r2);
        }
      }
      mv.payload += rest;
      mv.next = endState;
      return true;
    }
    if (r2 > static_cast<uint32_t>(longest)) {
      mv.r2 = longest;
      mv.payload += prices.run(1 - colour, longest);
      mv.next = stateOf(a1 + static_cast<uint32_t>(longest), colour);
      return true;
    }
    mv.r2 = static_cast<int32_t>(r2);
    mv.payload += prices.run(1 - colour, mv.r2);
    mv.next = stateAt(at.a2At, colour);
    return true;
  }

  bool v0ChainFromStartEnds() {
    endState = 2 * static_cast<int32_t>(line->positions.size() - 1);
    for (int32_t state = 1;;) {
      Move mv{};
      if (!moveOf(kV0, around(state), mv)) return false;
      if (mv.next == endState) return true;
      state = mv.next;
    }
  }

  // ---- costs ----

  Cost boundaryCost(int32_t b) const { return lastLine ? 0 : nextStart[b]; }

  Cost queueCost(int32_t state, int32_t queue) const {
    return value[static_cast<size_t>(state) * kQueues + static_cast<size_t>(queue)];
  }

  // A V0 repeat from a state: for each queue after it (a second mode waiting, or free with
  // context 11) the cheapest count and its cost.
  struct Repeat {
    Cost cost[kRepeatQueues];
    int32_t count[kRepeatQueues];
  };

  // The cheapest repeats that reach the line end after `steps` V0 steps and go on into the
  // lines below (a count above `steps`, or 0: V0 to the end of the image), for each queue
  // after them; the same for every state of the line, so worked out once per line.
  using Crossing = Repeat;
  mutable std::array<Crossing, kMaxCount + 1> crossing;
  mutable std::array<bool, kMaxCount + 1> crossingKnown;

  const Crossing& crossingAfter(int32_t steps, size_t lineIndex) const {
    Crossing& r = crossing[static_cast<size_t>(steps)];
    if (crossingKnown[static_cast<size_t>(steps)]) return r;
    crossingKnown[static_cast<size_t>(steps)] = true;
    std::fill(std::begin(r.cost), std::end(r.cost), kNever);
    std::fill(std::begin(r.count), std::end(r.count), -1);
    if (!lastLine) {
      // The boundary states of a repeat with `c - steps` steps left, one for each queue after it.
      for (int32_t c = steps + 1; c <= kMaxCount; ++c) {
        const Cost count = prices.count[c];
        const Cost* below = nextStart + kBoundaryRepeat + kRepeatQueues * (c - steps - 1);
        for (int32_t rq = 0; rq < kRepeatQueues; ++rq) {
          const Cost cost = count + below[rq];
          const bool less = cost < r.cost[rq];
          r.cost[rq] = less ? cost : r.cost[rq];
          r.count[rq] = less ? c : r.count[rq];
        }
      }
    }
    if (allV0After[lineIndex]) {
      for (int32_t rq = 0; rq < kRepeatQueues; ++rq) {
        if (prices.count[0] < r.cost[rq]) {
          r.cost[rq] = prices.count[0];
          r.count[rq] = 0;
        }
      }
    }
    return r;
  }

  void repeatFrom(int32_t state, size_t lineIndex, Repeat& r) const {
    std::fill(std::begin(r.cost), std::end(r.cost), kNever);
    std::fill(std::begin(r.count), std::end(r.count), -1);
    auto offer = [&r](int32_t rq, Cost c, int32_t count) {
      if (c < r.cost[rq]) {
        r.cost[rq] = c;
        r.count[rq] = count;
      }
    };
    int32_t y = state;
    for (int32_t steps = 1; steps <= kMaxCount; ++steps) {
      y = v0[static_cast<size_t>(y)];
      if (y < 0) return;
      if (y == endState) {
        const Crossing& later = crossingAfter(steps, lineIndex);
        for (int32_t rq = 0; rq < kRepeatQueues; ++rq) {
          offer(rq, add(prices.count[steps], queueCost(endState, repeatQueue(rq))), steps);
          offer(rq, later.cost[rq], later.count[rq]);
        }
        return;
      }
      // After the repeat a second mode 0 to 11 waits (the state's entries 12 to 23, priced in
      // one loop), or the queue is free with context 11.
      const Cost count = prices.count[steps];
      const Cost* pending = &value[static_cast<size_t>(y) * kQueues + kPendingBase];
      for (int32_t rq = 0; rq < kSecondModes; ++rq) {
        const Cost c = count + pending[rq];
        const bool less = c < r.cost[rq];
        r.cost[rq] = less ? c : r.cost[rq];
        r.count[rq] = less ? steps : r.count[rq];
      }
      offer(kRepeatQueues - 1, add(count, queueCost(y, kV0Repeat)), steps);
    }
  }

  // Everything a state offers: its moves and, for each first mode (11 a repeat) and second
  // mode, what the rest costs after the pair's code.
  struct Offers {
    Move moves[11];
    bool valid[11];
    Repeat repeat;
    Cost after[kSecondModes][kSecondModes];  // first, second: beyond the pair's code
  };

  void offersAt(int32_t state, size_t lineIndex, Offers& o) const {
    const Around at = around(state);
    for (int32_t m = 0; m <= kP; ++m) o.valid[m] = moveOf(m, at, o.moves[m]);
    v0[static_cast<size_t>(state)] = o.valid[kV0] ? o.moves[kV0].next : -1;
    repeatFrom(state, lineIndex, o.repeat);
    std::copy_n(o.repeat.cost, kSecondModes, o.after[kV0Repeat]);
    for (int32_t f = 0; f <= kP; ++f) {
      if (!o.valid[f]) continue;  // its row is never read
      const Move& mv = o.moves[f];
      for (int32_t s = 0; s < kSecondModes; ++s) {
        o.after[f][s] = add(
            mv.payload,
            mv.aside ? boundaryCost(kBoundaryDeferred + kQueues * asideIndex(f) + kPendingBase + s)
                     : queueCost(mv.next, kPendingBase + s));
      }
    }
  }

  // The cost of taking mode q as the waiting second mode.
  Cost pendingCost(const Offers& o, int32_t q) const {
    if (q == kV0Repeat) return o.repeat.cost[kRepeatQueues - 1];
    if (!o.valid[q]) return kNever;
    const Move& mv = o.moves[q];
    return add(mv.payload, mv.aside ? boundaryCost(kBoundaryDeferred + kQueues * asideIndex(q) + q)
                                    : queueCost(mv.next, q));
  }

  // For every context, the cheapest pair (first and second mode) and its cost with all that
  // follows; the pair goes into `choice` as 12 x first + second. Only the second modes that
  // can be taken after each first mode are tried: mostly a few of the twelve. Each pair is
  // priced for every context at once; the first pair of least cost wins.
  void leastPairCosts(const Offers& o, Cost* out, uint8_t* choice) const {
    Cost best[kModeContexts];
    int32_t chosen[kModeContexts];
    std::fill(std::begin(best), std::end(best), kNever);
    std::fill(std::begin(chosen), std::end(chosen), -1);
    auto offerFirst = [&](int32_t f) {
      for (int32_t s = 0; s < kSecondModes; ++s) {
        const Cost after = o.after[f][s];
        if (after >= kNever) continue;
        const Cost* code = prices.pair[f][s];
        const int32_t pair = kSecondModes * f + s;
        for (int32_t p = 0; p < kModeContexts; ++p) {
          const Cost c = code[p] + after;
          const bool less = c < best[p];
          best[p] = less ? c : best[p];
          chosen[p] = less ? pair : chosen[p];
        }
      }
    };
    for (int32_t f = 0; f <= kP; ++f) {
      if (o.valid[f]) offerFirst(f);
    }
    if (o.valid[kV0]) offerFirst(kV0Repeat);  // a repeat needs a V0 step here
    for (int32_t p = 0; p < kModeContexts; ++p) {
      out[p] = std::min(best[p], kNever);
      choice[p] = chosen[p] < 0 ? kNoChoice : static_cast<uint8_t>(chosen[p]);
    }
  }

  // Costs of every state and queue of the line, from its end back to its start.
  void searchLine(size_t lineIndex) {
    line = &lines[lineIndex];
    const size_t count = line->positions.size();
    endState = 2 * static_cast<int32_t>(count - 1);
    value.assign(2 * count * kQueues, kNever);
    choices[lineIndex].assign(2 * count * kChoices, kNoChoice);
    crossingKnown.fill(false);
    v0.assign(2 * count, -1);
    for (int32_t q = 0; q < kQueues; ++q) {
      value[static_cast<size_t>(endState) * kQueues + static_cast<size_t>(q)] =
          boundaryCost(kBoundaryNone + q);
    }
    Offers o;
    for (size_t i = count - 1; i-- > 0;) {
      const uint32_t x = line->positions[i];
      const int32_t natural = pixelAt(line->coding, x);
      // The colour of the pixel first: the other colour's V steps that do not move a0 lead to it.
      // a0 stands on a pixel of the other colour only at the line start and where a long
      // second run is cut into pieces.
      const bool both =
          x == 0 || std::binary_search(line->pieceEnds.begin(), line->pieceEnds.end(), x);
      for (const int32_t colour : {natural, 1 - natural}) {
        if (colour != natural && !both) continue;
        const int32_t state = 2 * static_cast<int32_t>(i) + colour;
        offersAt(state, lineIndex, o);
        Cost* out = &value[static_cast<size_t>(state) * kQueues];
        for (int32_t q = 0; q < kSecondModes; ++q) out[kPendingBase + q] = pendingCost(o, q);
        uint8_t* chosen = &choices[lineIndex][static_cast<size_t>(state) * kChoices];
        leastPairCosts(o, out, chosen);
        for (int32_t rq = 0; rq < kRepeatQueues; ++rq) {
          chosen[kModeContexts + rq] =
              o.repeat.count[rq] < 0 ? kNoChoice : static_cast<uint8_t>(o.repeat.count[rq]);
        }
      }
    }
  }

  // The cost of the line and all after it from each boundary state.
  void startCosts(std::vector<Cost>& out) const {
    std::vector<Cost> c(kBoundaries, kNever);
    const int32_t start = 1;  // a0 = 0, colour 1
    for (int32_t q = 0; q < kQueues; ++q) c[kBoundaryNone + q] = queueCost(start, q);
    for (int32_t d = 0; d < 9; ++d) {
      Move mv{};
      if (!moveOf(asideMode(d), around(start), mv)) continue;
      for (int32_t q = 0; q < kQueues; ++q) {
        const int32_t b = kBoundaryDeferred + kQueues * d + q;
        c[b] = mv.aside ? boundaryCost(b) : queueCost(mv.next, q);
      }
    }
    int32_t y = start;
    for (int32_t steps = 1; steps < kMaxCount; ++steps) {
      y = v0[static_cast<size_t>(y)];
      if (y < 0) break;
      for (int32_t rq = 0; rq < kRepeatQueues; ++rq) {
        const int32_t b = kBoundaryRepeat + kRepeatQueues * (steps - 1) + rq;
        if (y != endState) {
          c[b] = queueCost(y, repeatQueue(rq));
        } else {
          // The line is done after `steps`; the rest of the repeat goes on below.
          c[b] = queueCost(endState, repeatQueue(rq));
          for (int32_t more = steps + 1; more < kMaxCount; ++more) {
            const int32_t later = kBoundaryRepeat + kRepeatQueues * (more - 1) + rq;
            c[later] = boundaryCost(kBoundaryRepeat + kRepeatQueues * (more - steps - 1) + rq);
          }
        }
      }
      if (y == endState) break;
    }
    const Cost least = *std::min_element(c.begin(), c.end());
    for (Cost& v : c) v = v >= kNever ? kNever : v - least;
    out = std::move(c);
  }

  // ---- following the cheapest choices ----

  // Follows `count` V0 steps from a state; returns the boundary when they leave the line,
  // else -1 with the state set.
  int32_t followRepeat(int32_t& state, int32_t count, int32_t rq) const {
    for (int32_t steps = 1; steps <= count; ++steps) {
      Move mv{};
      moveOf(kV0, around(state), mv);
      state = mv.next;
      if (state == endState) {
        return steps == count ? kBoundaryNone + repeatQueue(rq)
                              : kBoundaryRepeat + kRepeatQueues * (count - steps - 1) + rq;
      }
    }
    return -1;
  }

  // Writes out the line's steps from the boundary state it starts in; returns the boundary
  // state it leaves, or -2 once a repeat of count 0 has taken every step to the image end.
  int32_t followLine(size_t lineIndex, int32_t boundary, SearchResult& result) const {
    int32_t state = 1;
    int32_t queue;
    if (boundary >= kBoundaryRepeat) {
      const int32_t left = (boundary - kBoundaryRepeat) / kRepeatQueues + 1;
      const int32_t rq = (boundary - kBoundaryRepeat) % kRepeatQueues;
      const int32_t out = followRepeat(state, left, rq);
      if (out >= 0) return out;
      queue = repeatQueue(rq);
    } else if (boundary >= kBoundaryDeferred) {
      const int32_t d = (boundary - kBoundaryDeferred) / kQueues;
      queue = (boundary - kBoundaryDeferred) % kQueues;
      Move mv{};
      moveOf(asideMode(d), around(1), mv);
      if (mv.aside) return boundary;
      state = mv.next;
    } else {
      queue = boundary;
    }
    while (state != endState) {
      const uint8_t* chosen = &choices[lineIndex][static_cast<size_t>(state) * kChoices];
      Move mv{};
      if (queue >= kPendingBase) {
        const int32_t q = queue - kPendingBase;
        ++result.modes;
        if (q == kV0Repeat) {
          const int32_t count = chosen[kModeContexts + kRepeatQueues - 1];
          result.events.push_back({SearchEvent::Count, count});
          if (count == 0) return -2;
          const int32_t out = followRepeat(state, count, kRepeatQueues - 1);
          if (out >= 0) return out;
          queue = kV0Repeat;
          continue;
        }
        moveOf(q, around(state), mv);
        if (q == kH) result.events.push_back({SearchEvent::Runs, state & 1, mv.r1, mv.r2});
        if (mv.aside) {
          ++result.setAside;
          return kBoundaryDeferred + kQueues * asideIndex(q) + q;
        }
        state = mv.next;
        queue = q;
        continue;
      }
      const int32_t f = chosen[queue] / kSecondModes;
      const int32_t s = chosen[queue] % kSecondModes;
      result.events.push_back({SearchEvent::Pair, queue, f, s});
      ++result.modes;
      if (f == kV0Repeat) {
        const int32_t count = chosen[kModeContexts + s];
        result.events.push_back({SearchEvent::Count, count});
        if (count == 0) return -2;
        const int32_t out = followRepeat(state, count, s);
        if (out >= 0) return out;
        queue = kPendingBase + s;
        continue;
      }
      moveOf(f, around(state), mv);
      if (f == kH) result.events.push_back({SearchEvent::Runs, state & 1, mv.r1, mv.r2});
      if (mv.aside) {
        ++result.setAside;
        return kBoundaryDeferred + kQueues * asideIndex(f) + kPendingBase + s;
      }
      state = mv.next;
      queue = kPendingBase + s;
    }
    return kBoundaryNone + queue;
  }

  bool run(const ModelSet& set, int32_t horizontalBonus, SearchResult& result) {
    readPrices(set, tier3Width, horizontalBonus, prices);
    const size_t n = lines.size();
    startCost.assign(n, {});
    choices.resize(n);
    for (size_t i = n; i-- > 0;) {
      lastLine = i + 1 == n;
      nextStart = lastLine ? nullptr : startCost[i + 1].data();
      searchLine(i);
      startCosts(startCost[i]);
    }
    if (n == 0 || startCost[0][kBoundaryNone + kInitialModeContext] >= kNever) return false;
    result = {};
    int32_t boundary = kBoundaryNone + kInitialModeContext;
    for (size_t i = 0; i < n; ++i) {
      if (lines[i].flag >= 0) result.events.push_back({SearchEvent::Flag, lines[i].flag});
      if (boundary == -2) continue;
      line = &lines[i];
      endState = 2 * static_cast<int32_t>(line->positions.size() - 1);
      boundary = followLine(i, boundary, result);
      std::vector<uint8_t>().swap(choices[i]);
      if (boundary >= kBoundaryRepeat) ++result.repeatsAcross;
    }
    return true;
  }
};

CodingSearch::CodingSearch(const std::vector<SearchLine>& lines, uint32_t width, bool lineEndRule,
                           int32_t tier3Width)
    : impl_(std::make_unique<Impl>(lines, width, lineEndRule, tier3Width)) {}

CodingSearch::~CodingSearch() = default;

bool CodingSearch::search(const ModelSet& prices, int32_t horizontalBonus, SearchResult& result) {
  return impl_->run(prices, horizontalBonus, result);
}

}  // namespace mirl
