#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linecode/mode_symbols.h"
#include "linecode/modes.h"
#include "tests/linecode/coded_stream.h"

namespace mirl::test {
namespace {

// A mode a step yields and the number of stream bits read once it has been taken.
struct Taken {
  int32_t mode;
  int64_t bits;
};

std::string describe(const std::vector<Taken>& steps) {
  std::string out;
  for (const Taken& t : steps) out += std::to_string(t.mode) + "@" + std::to_string(t.bits) + " ";
  return out;
}

std::vector<Taken> takeModes(CodedStream& s, DeferredMode& deferred, size_t count) {
  std::vector<Taken> out;
  for (size_t i = 0; i < count; ++i) {
    const int32_t m = nextMode(s.state, deferred);
    out.push_back({m, s.bitsRead()});
  }
  return out;
}

bool isFresh(const PairModel& m) {
  return m.nodeCount == 3 && m.nodes[0].weight == 2;
}

// The modes of the stream come out in the stream's order, each read at the step that takes
// it, and the pair models of contexts 0 and 8 are never touched.
TEST(ModeSymbols, HandBuiltStreamsDecodeBitForBit) {
  struct Case {
    const char* name;
    const char* bits;
    int32_t context;
    std::vector<Taken> steps;
  };
  const Case cases[] = {
      // Escape, nibble escape 0100, nibble 01: pair 68 = V0, V0. The pending V0 costs
      // nothing; the pair model then codes 68 as 01, and after that as 1.
      {"first pair of a load",
       "1 1 0100 01  01  1",
       4,
       {{4, 8}, {4, 8}, {4, 10}, {4, 10}, {4, 11}, {4, 11}}},
      // Pair 180 = V0 repeat, V0; the count 5 follows at once. Four more V0 from the repeat,
      // the pending V0, then a new pair in context 4: 180 again (01) with count 5 (01).
      {"a repeat",
       "1 11011 000100 1 000101  01 01",
       4,
       {{4, 19}, {4, 19}, {4, 19}, {4, 19}, {4, 19}, {4, 19}, {4, 23}}},
      // H, VR2 from the fresh first- and second-mode models of context 0; the pair after
      // them comes from the fresh pair model of context 2, whose 0 is its end-of-stream
      // symbol 188: a V0 repeat (count 1), then the terminator 12.
      {"context 0", "1 1001 1 0010  0 1 000001", 0, {{9, 10}, {2, 10}, {4, 18}, {12, 18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    CodedStream s(kernel, c.bits);
    s.state.mode.modeContext = c.context;
    DeferredMode deferred;
    EXPECT_EQ(describe(takeModes(s, deferred, c.steps.size())), describe(c.steps));
    EXPECT_TRUE(isFresh(s.models().pair[0]));
    EXPECT_TRUE(isFresh(s.models().pair[8]));
  }
}

// A step takes, in this order: a repeat in progress, the deferred mode, the pending second
// mode, and only then a new pair. Queued modes cost no bits; a pending V0 repeat reads its
// count at the step that takes it.
TEST(ModeSymbols, QueuedModesAreTakenInFixedOrder) {
  struct Case {
    const char* name;
    ModeState start;  // pending, current, context, repeat counter
    DeferredMode deferred;
    const char* bits;
    std::vector<Taken> steps;
  };
  const Case cases[] = {
      // After the queue, context 2's fresh pair model: 0 is 188, count 1, then 12.
      {"repeat, deferred, pending, new pair",
       {1, kV0, kVR2, 2},
       {true, kP},
       "0 1 000001",
       {{4, 0}, {4, 0}, {10, 0}, {2, 0}, {4, 8}, {12, 8}}},
      {"deferred before pending",
       {1, 0, kH, 0},
       {true, kVL1},
       "0 1 000001",
       {{5, 0}, {9, 0}, {4, 8}, {12, 8}}},
      // The pending 11 reads count 2; the pair after it comes from context 11's model.
      {"pending V0 repeat",
       {1, 0, kV0Repeat, 0},
       {},
       "1 000010  0 01",
       {{4, 7}, {4, 7}, {4, 10}, {4, 10}, {12, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    CodedStream s(kernel, c.bits);
    s.state.mode = c.start;
    DeferredMode deferred = c.deferred;
    EXPECT_EQ(describe(takeModes(s, deferred, c.steps.size())), describe(c.steps));
    EXPECT_FALSE(deferred.set);
  }
}

// A V0 repeat of count c is c V0 codings; the count 64 comes from the repeat-count model's
// end-of-stream symbol. The stream starts with 0, the fresh pair model's end-of-stream 188:
// first mode 11 (its count read at once), second mode 12, taken when the repeat is done.
TEST(ModeSymbols, RepeatCountGivesThatManyV0) {
  struct Case {
    const char* countBits;
    int32_t count;
  };
  const Case cases[] = {{"1 000001", 1}, {"1 000101", 5}, {"1 111111", 63}, {"0", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TestKernel kernel;
    CodedStream s(kernel, std::string("0 ") + c.countBits);
    DeferredMode deferred;
    const int64_t bits = 1 + static_cast<int64_t>(withoutSpaces(c.countBits).size());
    for (int32_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(nextMode(s.state, deferred), kV0) << "step " << i;
      ASSERT_EQ(s.bitsRead(), bits);
    }
    EXPECT_EQ(nextMode(s.state, deferred), kTerminator);
    EXPECT_EQ(s.bitsRead(), bits);
  }
}

// A count of 0 does not mean no V0: the counter goes below zero and V0 is taken at every
// later step without reading a bit, so the pending terminator is never reached.
TEST(ModeSymbols, RepeatCountZeroMeansV0ForEveryLaterStep) {
  TestKernel kernel;
  CodedStream s(kernel, "0 1 000000");
  DeferredMode deferred;
  for (int32_t i = 0; i < 200000; ++i) {
    ASSERT_EQ(nextMode(s.state, deferred), kV0) << "step " << i;
  }
  EXPECT_EQ(s.bitsRead(), 8);
  EXPECT_LT(s.state.mode.repeatCounter, 0);
}

// Every mode above 10 ends the stream at the step that takes it: 12 to 15 as a second mode
// or as a literal of a first- or second-mode model, 64 from those models' end-of-stream
// symbol, and the 12 of the pair model's end-of-stream symbol once its repeats are done.
// The modes before it are taken with their payloads; a terminating first mode comes after
// the codes of both modes of its pair.
TEST(ModeSymbols, TerminatorsEndTheStreamWhenTaken) {
  struct Case {
    const char* name;
    std::function<void(ModeWriter&)> write;
    std::vector<int32_t> modes;  // taken before the terminator
    int32_t terminator;
  };
  const Case cases[] = {
      {"second mode 12", [](ModeWriter& w) { w.pair(kVR1, 12); }, {kVR1}, 12},
      {"second mode 15", [](ModeWriter& w) { w.pair(kP, 15); }, {kP}, 15},
      {"first mode 13 in context 0",
       [](ModeWriter& w) {
         w.pair(kV0, kVR4);
         w.pair(13, kV0);
       },
       {kV0, kVR4},
       13},
      {"first mode end-of-stream in context 0",
       [](ModeWriter& w) {
         w.pair(kV0, kVR4);
         w.pair(64, kVR1);
       },
       {kV0, kVR4},
       64},
      {"second mode end-of-stream in context 8",
       [](ModeWriter& w) {
         w.pair(kV0, kVL4);
         w.pair(kVR1, 64);
       },
       {kV0, kVL4, kVR1},
       64},
      {"first mode 15 in context 8",
       [](ModeWriter& w) {
         w.pair(kV0, kVL4);
         w.pair(15, kVR2);
       },
       {kV0, kVL4},
       15},
      {"pair end-of-stream after its repeats",
       [](ModeWriter& w) {
         w.pair(kV0Repeat, 12);
         w.count(3);
       },
       {kV0, kV0, kV0},
       12},
      {"second mode 14 after a V0 repeat first mode in context 0",
       [](ModeWriter& w) {
         w.pair(kV0, kVR4);
         w.pair(kV0Repeat, 14);
         w.count(2);
       },
       {kV0, kVR4, kV0, kV0},
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModeWriter w;
    c.write(w);
    TestKernel kernel;
    CodedStream s(kernel, w.bytes());
    DeferredMode deferred;
    for (int32_t expected : c.modes) ASSERT_EQ(nextMode(s.state, deferred), expected);
    const int32_t m = nextMode(s.state, deferred);
    EXPECT_EQ(m, c.terminator);
    EXPECT_TRUE(endsStream(m));
    EXPECT_EQ(s.bitsRead(), w.bitCount());
  }
}

// A pair value formed from nibble halves must be a pair symbol, 0 to 187. One of 188 or more
// (or a half that is the nibble model's end-of-stream symbol, as high half) ends the stream
// and leaves the pair model as it was; 187 is still learned. All from a fresh load, context 4.
TEST(ModeSymbols, PairValuesFromHalvesAbove187EndTheStream) {
  struct Case {
    const char* name;
    const char* bits;
    bool ends;
  };
  const Case cases[] = {
      {"high 12, low 0: 192", "1 1 1100 00 0000", true},
      {"high 11, low 12: 188 from halves is not end-of-stream", "1 1 1011 00 1100", true},
      {"high 15, low 15: 255", "1 1 1111 01", true},
      {"end-of-stream as high half", "1 0 1 0000", true},
      {"high 11, low 11: 187, a V0 repeat with count 1", "1 1 1011 01 1 000001", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestKernel kernel;
    CodedStream s(kernel, c.bits);
    DeferredMode deferred;
    const int32_t m = nextMode(s.state, deferred);
    EXPECT_EQ(s.bitsRead(), static_cast<int64_t>(withoutSpaces(c.bits).size()));
    const PairModel& pair = s.models().pair[4];
    if (c.ends) {
      EXPECT_TRUE(endsStream(m)) << m;
      EXPECT_EQ(pair.nodeCount, 3);
    } else {
      EXPECT_EQ(m, kV0);
      EXPECT_EQ(pair.nodeCount, 5);
      EXPECT_NE(pair.leafIndex[187], -1);
    }
  }
}

// The mode context picks the models of a new pair: the first- and second-mode models
// (entries p and p + 1 of the table) for contexts 0 and 8, the pair model of context p for
// every other context. No other model is touched, but the repeat-count model.
TEST(ModeSymbols, ModeContextSelectsTheModelsOfANewPair) {
  for (int32_t p = 0; p < kModeContexts; ++p) {
    SCOPED_TRACE(p);
    TestKernel kernel;
    // Contexts 0 and 8: first mode escape and literal 3, second mode end-of-stream (64).
    // Others: the pair model's end-of-stream, a V0 repeat with the count 64.
    const bool modeModels = p == 0 || p == 8;
    CodedStream s(kernel, modeModels ? "1 0011 0" : "0 0");
    s.state.mode.modeContext = p;
    DeferredMode deferred;
    EXPECT_EQ(nextMode(s.state, deferred), modeModels ? kVR1 : kV0);
    EXPECT_EQ(s.state.mode.modeContext, modeModels ? 64 : 12);

    ModelSet& m = s.models();
    const ModelBank& bank = m.bank;
    for (int32_t q = 0; q < kModeContexts; ++q) {
      EXPECT_EQ(isFresh(*bank.pairModels[q]), modeModels || q != p) << "pair model " << q;
    }
    for (int32_t entry : {0, 1, 8, 9}) {
      const SmallModel& model = *bank.modeModels[entry];
      const bool used = modeModels && (entry == p || entry == p + 1);
      EXPECT_EQ(model.nodes[0].weight, used ? 3u : 2u) << "mode model " << entry;
    }
    if (modeModels) {
      EXPECT_NE(bank.modeModels[p]->leafIndex[3], -1);
      EXPECT_EQ(bank.modeModels[p + 1]->leafIndex[3], -1);
    }
    EXPECT_EQ(bank.nibbleModel->nodes[0].weight, 2u);
    for (const SmallModel* run : bank.runModels) EXPECT_EQ(run->nodes[0].weight, 2u);
  }
}

}  // namespace
}  // namespace mirl::test
