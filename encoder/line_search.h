// The search behind the best compression level: for every coded line, the cheapest sequence
// of steps that rebuilds it exactly, priced with fixed code lengths taken from the models an
// earlier encoding of the same image ended with.
//
// Fixed prices make the cost of a coding a plain sum, so the whole image is one shortest-path
// problem. It is solved exactly over these states: within a line, the position a0 with the
// colour at a0 and what the mode queue holds (the context of the next new pair, or a second
// mode waiting to be taken); between lines, also a mode set aside at the line end or the
// steps a V0 repeat still has to cover. A pass from the last line up gives, for every line,
// the cheapest cost of the rest of the image from each state its first step can start in; a
// pass from the top then follows the cheapest choices and writes them out as events.
#ifndef MIRL_ENCODER_LINE_SEARCH_H
#define MIRL_ENCODER_LINE_SEARCH_H

#include <cstdint>
#include <memory>
#include <vector>

#include "entropy/bit_writer.h"
#include "linecode/model_bank.h"

namespace mirl {

// A row as the stream codes it, in the decoder's line layout (bytes per line + 1, bits past
// the width cleared), with the line it is coded against. `flag` is the per-pair flag bit the
// decoder reads before this line: -1 for none, else 0 or 1.
struct SearchLine {
  const uint8_t* coding;
  const uint8_t* reference;
  int32_t flag = -1;
};

// One entry of the stream in the decoder's order.
struct SearchEvent {
  enum Kind : uint8_t { Flag, Pair, Count, Runs } kind;
  int32_t a = 0;  // Flag: the bit; Pair: the mode context; Count: the count; Runs: the colour
  int32_t b = 0;  // Pair: first mode; Runs: first run
  int32_t c = 0;  // Pair: second mode; Runs: second run as coded (0: the rest of the line)
};

struct SearchResult {
  std::vector<SearchEvent> events;
  uint64_t modes = 0;          // modes taken from pairs (first and second)
  uint64_t setAside = 0;       // modes set aside at a line end for the next line
  uint64_t repeatsAcross = 0;  // V0 repeats that go on into the next line
};

// The lines of one image with what the search needs of each (their changing elements and the
// positions a0 can take), kept across passes: only the prices change from pass to pass.
class CodingSearch {
 public:
  CodingSearch(const std::vector<SearchLine>& lines, uint32_t width, bool lineEndRule,
               int32_t tier3Width);
  ~CodingSearch();
  CodingSearch(const CodingSearch&) = delete;
  CodingSearch& operator=(const CodingSearch&) = delete;

  // The cheapest coding under the code lengths of `prices` (left unchanged), from a fresh mode
  // state, with every pair code `horizontalBonus` bits shorter for each H it carries (but at
  // least 1 bit). Every H run is at most longestCodedRun(tier3Width). False when no coding
  // exists (a run the tiers cannot reach with no change above it to code it against).
  bool search(const ModelSet& prices, int32_t horizontalBonus, SearchResult& result);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the events with live models (fresh ones for a whole stream), as the decoder reads them.
void writeSearchEvents(const std::vector<SearchEvent>& events, int32_t tier3Width, ModelSet& models,
                       BitWriter& w);

}  // namespace mirl

#endif  // MIRL_ENCODER_LINE_SEARCH_H
