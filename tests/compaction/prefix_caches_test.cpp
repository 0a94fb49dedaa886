/*
 * Pins down two in-memory caches under a clock moved by hand. Seg0AnchorCache answers with the
 * text first stored for a conversation and its leading messages, and flags input that differs from
 * it. InvariantPrefixCache counts sightings of a request shape, reports one that recurs, and hands
 * shapes out for priming by load generation. Both hold twenty entries, drop the least recently
 * used, and forget an entry idle for more than two hours.
 */
#include <gtest/gtest.h>

#include "compaction/invariant_prefix_cache.hpp"
#include "compaction/seg0_anchor_cache.hpp"
#include "util/clock.hpp"

namespace zv::compaction {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ------------------------------------------------------------------------------------------------ SEG-0 anchors

TEST(Seg0AnchorCache, KeepsTheFirstNoteOfAConversationWhileItsLeadingMessagesStay) {
  auto clock = std::make_shared<ManualClock>();
  Seg0AnchorCache anchors(clock);
  using Answer = std::pair<std::string, bool>;
  // The pair is the text to use and whether the input differs from the stored anchor; a first call
  // stores its own text.
  EXPECT_EQ(anchors.anchor("c", "h1", "note 8192", 1), (Answer{"note 8192", false}));
  EXPECT_EQ(anchors.anchor("c", "h1", "note 8192", 1), (Answer{"note 8192", false}));
  EXPECT_EQ(anchors.anchor("c", "h1", "note 16384", 1), (Answer{"note 8192", true}));
  // The text matches here, yet the flag is true: the last argument is compared too, and 2 is not
  // the stored 1.
  EXPECT_EQ(anchors.anchor("c", "h1", "note 8192", 2), (Answer{"note 8192", true}));
  // The anchor itself was not updated by the differing turns.
  EXPECT_EQ(anchors.anchor("c", "h1", "note 8192", 1), (Answer{"note 8192", false}));
  // Other leading messages: a fresh anchor.
  EXPECT_EQ(anchors.anchor("c", "h2", "note 16384", 1), (Answer{"note 16384", false}));
  // Every use renews the two hours.
  clock->advance(seconds(7200));
  // At exactly 7200 s the anchor still answers, and this use restarts its idle time; the extra
  // millisecond below is what drops it.
  EXPECT_EQ(anchors.anchor("c", "h2", "changed", 1), (Answer{"note 16384", true}));
  clock->advance(seconds(7200) + milliseconds(1));
  EXPECT_EQ(anchors.anchor("c", "h2", "changed", 1), (Answer{"changed", false}));
}

TEST(Seg0AnchorCache, TheLeastRecentlyUsedOfTwentyOneGoes) {
  auto clock = std::make_shared<ManualClock>();
  Seg0AnchorCache anchors(clock);
  for (int i = 0; i < 20; ++i) anchors.anchor("c" + std::to_string(i), "h", "n" + std::to_string(i), 1);
  anchors.anchor("c0", "h", "other", 1);  // reused: moves to the back
  // c0 to c19 fill the cache and c0 has moved behind c19, so the twenty-first conversation pushes
  // out c1.
  anchors.anchor("c20", "h", "n20", 1);
  EXPECT_EQ(anchors.size(), 20u);
  EXPECT_EQ(anchors.anchor("c0", "h", "x", 1).first, "n0");
  EXPECT_EQ(anchors.anchor("c1", "h", "fresh", 1), (std::pair<std::string, bool>{"fresh", false}));
}

// ---------------------------------------------------------------------------------------- recurring shapes

const std::optional<json::Value> kSystem = json::Value("You are a coding agent.");
const std::optional<json::Value> kTools = json::Value::array({{{"name", "Read"}}});

TEST(InvariantPrefixCache, AShapeIsReportedOnceWhenItRecurs) {
  auto clock = std::make_shared<ManualClock>();
  InvariantPrefixCache shapes(clock);
  EXPECT_FALSE(shapes.observe("llama_cpp", "m", 1, kSystem, kTools));
  // Only the call that raises the count from 1 to 2 returns true, so a caller can act once per
  // recurring shape.
  EXPECT_TRUE(shapes.observe("llama_cpp", "m", 1, kSystem, kTools));
  EXPECT_FALSE(shapes.observe("llama_cpp", "m", 1, kSystem, kTools));
  // Same fingerprint, other bodies: ignored (no count, no move).
  EXPECT_FALSE(shapes.observe("llama_cpp", "m", 1, json::Value("other"), kTools));
  EXPECT_EQ(shapes.entries().front().seen_count, 3u);
  // Gone after two hours and a moment; observed twice again, reported again.
  clock->advance(seconds(7200) + milliseconds(1));
  EXPECT_FALSE(shapes.observe("llama_cpp", "m", 1, kSystem, kTools));
  EXPECT_TRUE(shapes.observe("llama_cpp", "m", 1, kSystem, kTools));
  // A request without system and tools is a shape like any other.
  EXPECT_FALSE(shapes.observe("mlx", "m", 2, std::nullopt, std::nullopt));
  EXPECT_TRUE(shapes.observe("mlx", "m", 2, std::nullopt, std::nullopt));
}

TEST(InvariantPrefixCache, TheLeastRecentlyObservedOfTwentyOneGoes) {
  auto clock = std::make_shared<ManualClock>();
  InvariantPrefixCache shapes(clock);
  for (std::uint64_t fp = 0; fp < 20; ++fp) shapes.observe("llama_cpp", "m", fp, kSystem, kTools);
  clock->advance(seconds(7200));
  shapes.observe("llama_cpp", "m", 0, kSystem, kTools);  // moves to the back
  shapes.observe("llama_cpp", "m", 20, kSystem, kTools);
  auto entries = shapes.entries();
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().fingerprint, 2u) << "fingerprint 1 was evicted, and exactly 7200 s still counts";
  // The order is now 2 to 19, then 0, then 20, which puts 0 next to last.
  EXPECT_EQ(entries[entries.size() - 2].fingerprint, 0u);
}

TEST(InvariantPrefixCache, SeedingKeepsTheLastTwentyKnownEnginesOnceEach) {
  auto clock = std::make_shared<ManualClock>();
  InvariantPrefixCache shapes(clock);
  std::vector<state::RecurringPrefix> persisted;
  for (std::uint64_t fp = 0; fp < 25; ++fp) persisted.push_back({"llama_cpp", "m", fp});
  // A repeat and an unknown engine follow the 25 shapes. They must be dropped before the limit
  // applies: cutting all 27 items to the last twenty first would leave 7 as the oldest, not 5.
  persisted.push_back({"llama_cpp", "m", 24});
  persisted.push_back({"vllm", "m", 99});
  shapes.seed_from_persisted(persisted);
  auto entries = shapes.entries();
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front().fingerprint, 5u);
  EXPECT_EQ(entries.back().fingerprint, 24u);
  EXPECT_FALSE(entries.back().bodies_known);
  // Seeded shapes are not claimable until observed once; then they are, and they are reported.
  EXPECT_EQ(shapes.claim_prime_candidate("llama_cpp", "m", 1), std::nullopt);
  // A seeded shape already counts as recurring, so its first sighting returns true, and it brings
  // the bodies that a claim hands out.
  EXPECT_TRUE(shapes.observe("llama_cpp", "m", 24, kSystem, kTools));
  auto claimed = shapes.claim_prime_candidate("llama_cpp", "m", 1);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->fingerprint, 24u);
  EXPECT_EQ(claimed->system, kSystem);
  EXPECT_EQ(claimed->tools, kTools);
}

TEST(InvariantPrefixCache, ClaimsGoByCountThenRecencyOncePerLoadGeneration) {
  auto clock = std::make_shared<ManualClock>();
  InvariantPrefixCache shapes(clock);
  auto observe = [&](std::uint64_t fp, int times) {
    for (int i = 0; i < times; ++i) shapes.observe("llama_cpp", "m", fp, json::Value(std::to_string(fp)), kTools);
  };
  observe(5, 5);
  observe(71, 7);
  observe(72, 7);
  observe(9, 9);
  // The same fingerprint under another engine is an entry of its own, hence five entries at the
  // end.
  shapes.observe("mlx", "m", 9, json::Value("9"), kTools);
  shapes.observe("mlx", "m", 9, json::Value("9"), kTools);
  shapes.mark_primed("llama_cpp", "m", 9, 1);  // already primed for this load
  auto fp = [&](std::uint64_t generation) {
    auto c = shapes.claim_prime_candidate("llama_cpp", "m", generation);
    return c ? std::optional<std::uint64_t>(c->fingerprint) : std::nullopt;
  };
  // The counts are 5 for shape 5, 7 for 71 and 72, and 9 for 9. Shape 9 is marked for load 1, so
  // 72 leads as the more recent of the two sevens; each claim marks its shape, so the next call
  // moves on.
  EXPECT_EQ(fp(1), 72u);
  EXPECT_EQ(fp(1), 71u);
  EXPECT_EQ(fp(1), 5u);
  EXPECT_EQ(fp(1), std::nullopt);
  // A mark holds for one generation: under 2, shape 9 is free again and its count puts it first.
  EXPECT_EQ(fp(2), 9u);
  EXPECT_EQ(shapes.claim_prime_candidate("llama_cpp", "other", 3), std::nullopt);
  shapes.mark_primed("llama_cpp", "m", 12345, 3);  // an unknown shape: nothing happens
  EXPECT_EQ(shapes.entries().size(), 5u);
}

}  // namespace
}  // namespace zv::compaction
