// The tree check of the fuzz targets (fuzz/model_harness.h) takes the model a refused count
// leaves only when asked to, and then nothing that is not one: a stream that learns a symbol
// twice must not become a finding, and a count that went wrong must not pass for a refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "entropy/adaptive_model.h"
#include "fuzz/model_harness.h"

namespace mirl::test {
namespace {

using fuzz::RefusedCount;
using fuzz::treeIsSound;

// The node of symbol c's leaf that leafIndex does not name, or -1.
int32_t unindexedLeaf(const SmallModel& m, int32_t c) {
  for (int32_t x = 0; x < m.nodeCount; ++x) {
    if (m.nodes[x].isLeaf == 1 && m.nodes[x].link == c && m.leafIndex[c] != x) return x;
  }
  return -1;
}

// What the decoder's models go through on a stream that escapes 5 again, first when the root
// weighs the threshold: the update rescales before it counts and the relink names the older
// leaf, so the new one keeps weight 0, last in the tree. The next escape of 5 splits that
// leaf, and counting the new one would trade it with its own parent: the count is refused.
struct RefusedModel {
  SmallModel beforeRefusal{};  // after the second leaf was left uncounted
  SmallModel refused{};        // after the refused count

  RefusedModel() {
    SmallModel& m = beforeRefusal;
    initModel(m);
    EXPECT_TRUE(addLeaf(m, 5));
    while (m.nodes[0].weight < kRescaleThreshold) EXPECT_TRUE(updateWeights(m, 5));
    EXPECT_TRUE(addLeaf(m, 5));
    EXPECT_TRUE(updateWeights(m, 5));
    EXPECT_EQ(unindexedLeaf(m, 5), m.nodeCount - 1);
    EXPECT_EQ(m.nodes[m.nodeCount - 1].weight, 0u);
    refused = m;
    EXPECT_TRUE(addLeaf(refused, 5));
    EXPECT_FALSE(updateWeights(refused, 5));
  }
};

const RefusedModel& refusedModel() {
  static const RefusedModel r;
  return r;
}

struct CheckCase {
  const char* name;
  std::function<SmallModel()> model;
  bool sound;           // taken by the strict check
  bool takenAsRefused;  // taken with RefusedCount::Accepted
};

// Changes the refused model: the node the count stopped at is the last, its parent the node
// that split the uncounted leaf.
SmallModel refusedWith(const std::function<void(SmallModel&, int32_t stopped)>& change) {
  SmallModel m = refusedModel().refused;
  change(m, m.nodeCount - 1);
  return m;
}

// A fresh model that learned 5 and 9 once each, as the decoder leaves it: 5 and 9 are the
// lightest leaves, with end-of-stream and escape of the same weight elsewhere in the tree.
SmallModel learnedTwo() {
  SmallModel m{};
  initModel(m);
  for (const int32_t c : {5, 9}) {
    EXPECT_TRUE(addLeaf(m, c));
    EXPECT_TRUE(updateWeights(m, c));
  }
  return m;
}

TEST(TreeIsSound, TakesARefusedCountOnlyWhenAskedAndOnlyARefusedCount) {
  const CheckCase cases[] = {
      {"a fresh model",
       [] {
         SmallModel m{};
         initModel(m);
         return m;
       },
       true, true},
      {"a second leaf of weight 0 left uncounted", [] { return refusedModel().beforeRefusal; },
       true, true},
      {"the refused count", [] { return refusedModel().refused; }, false, true},
      // The climb went on past the node it stopped at: the parent counted too.
      {"the parent counted as well",
       [] {
         return refusedWith([](SmallModel& m, int32_t x) { ++m.nodes[m.nodes[x].parent].weight; });
       },
       false, false},
      {"the stopping node counted twice",
       [] { return refusedWith([](SmallModel& m, int32_t x) { ++m.nodes[x].weight; }); }, false,
       false},
      // A leaf counted past a node of its old weight that is no ancestor: the exchange an
      // update makes there was left out, which no refusal explains.
      {"an exchange left out",
       [] {
         SmallModel m = learnedTwo();
         const int32_t x = m.leafIndex[9];
         EXPECT_EQ(m.nodes[x - 1].weight, m.nodes[x].weight);
         ++m.nodes[x].weight;
         return m;
       },
       false, false},
      // The refused count and another leaf counted without its parent (the escape's, of the
      // weight of the node before it): two refusals in one model.
      {"a second node counted alone",
       [] {
         return refusedWith(
             [](SmallModel& m, int32_t) { ++m.nodes[m.leafIndex[SmallModel::kEscape]].weight; });
       },
       false, false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SmallModel m = c.model();
    EXPECT_EQ(treeIsSound(m), c.sound);
    EXPECT_EQ(treeIsSound(m, RefusedCount::Accepted), c.takenAsRefused);
  }
}

}  // namespace
}  // namespace mirl::test
