/*
 * Checks how `LlamaSlotAffinity` gives conversations fixed slots: a model with N slots has a pool
 * of 1 to N-1, and each conversation keeps its slot until its pin expires or is dropped. Every
 * call passes model, conversation, shape and slot count, and returns a slot, if there is one, with
 * a flag for a reconciled pin. Pins build up from call to call, so the order of the assignments
 * decides the expected numbers.
 */
#include "admission/slot_affinity.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zv::admission {
namespace {

using namespace std::chrono_literals;
// Handed to the affinity object as the shape of requests without system prompt or tools, which is
// exempt from reconciling.
constexpr std::uint64_t kEmpty = 1;
constexpr std::uint64_t kShapeA = 100;
constexpr std::uint64_t kShapeB = 200;

class SlotAffinity : public ::testing::Test {
 protected:
  // The defaults give a pool of slots 1 to 3 on model "m", so most tests name only the
  // conversation and its shape.
  SlotAssignment assign(const std::string& conversation, std::uint64_t shape = kShapeB, std::uint32_t slots = 4,
                        const std::string& model = "m") {
    return affinity_.assign_slot(model, conversation, shape, slots);
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  LlamaSlotAffinity affinity_{clock_, kEmpty};
};

TEST_F(SlotAffinity, PinsOneToNMinusOneNeverSlotZero) {
  EXPECT_EQ(assign("c1", kEmpty), (SlotAssignment{1, false}));
  EXPECT_EQ(assign("c2", kEmpty), (SlotAssignment{2, false}));
  EXPECT_EQ(assign("c3", kEmpty), (SlotAssignment{3, false}));
  EXPECT_EQ(assign("c4", kEmpty), (SlotAssignment{std::nullopt, false})) << "every pool slot taken";
  EXPECT_EQ(assign("c2", kEmpty), (SlotAssignment{2, false})) << "a conversation returns to its slot";
  EXPECT_EQ(assign("c1", kEmpty, 4, "other"), (SlotAssignment{1, false})) << "pools are per model";
  EXPECT_EQ(assign("c9", kEmpty, 1), (SlotAssignment{})) << "one slot: no pool";
}

TEST_F(SlotAffinity, PinsExpireAfterTheirTtlNotAtIt) {
  assign("c1", kEmpty);
  assign("c2", kEmpty);
  clock_->advance(7200s);
  // This use also renews c2's pin. One second later c1's pin is 7201 s old and gone while c2's is
  // 1 s old, so c3 gets slot 1.
  EXPECT_EQ(assign("c2", kEmpty), (SlotAssignment{2, false})) << "exactly 7200 s keeps the pin";
  clock_->advance(1s);
  EXPECT_EQ(assign("c3", kEmpty), (SlotAssignment{1, false})) << "c1's pin expired, its slot is free again";
}

TEST_F(SlotAffinity, ShrunkModelDropsPinsOutsideItsPool) {
  assign("c1", kEmpty);
  assign("c2", kEmpty);
  assign("c3", kEmpty);
  // With two slots the pool is only slot 1. The pin of c3 on slot 3 lies outside it and is
  // dropped, and c1 holds the one slot left.
  EXPECT_EQ(assign("c3", kEmpty, 2), (SlotAssignment{std::nullopt, false})) << "slot 1 is still c1's";
  EXPECT_EQ(assign("c1", kEmpty, 2), (SlotAssignment{1, false}));
  clock_->advance(7201s);
  assign("c2", kEmpty);  // the expired pins go; c2 pins afresh to slot 1
  // Three slots make a pool of 1 and 2; c2 has just taken 1, so c4 gets 2.
  EXPECT_EQ(assign("c4", kEmpty, 3), (SlotAssignment{2, false}));
}

TEST_F(SlotAffinity, RewrittenConversationWithTheSameShapeIsReconciled) {
  EXPECT_EQ(assign("before", kShapeA), (SlotAssignment{1, false}));
  // A new conversation with the shape of a pinned one is taken for its rewrite. The old pin is
  // dropped, and this turn gets no slot, only the flag.
  EXPECT_EQ(assign("after", kShapeA), (SlotAssignment{std::nullopt, true}));
  EXPECT_EQ(assign("after", kShapeA), (SlotAssignment{1, false})) << "the next turn pins afresh";

  // Requests with neither system prompt nor tools all share one shape: never reconciled.
  EXPECT_EQ(assign("bare1", kEmpty), (SlotAssignment{2, false}));
  EXPECT_EQ(assign("bare2", kEmpty), (SlotAssignment{3, false}));
  EXPECT_EQ(slot_reconciled_message("sonnet", "gguf-id"),
            "sonnet \u2192 gguf-id: this conversation's fingerprint changed (likely a /compact rewrite) while its "
            "system+tools shape stayed the same \u2014 reconciled its stale id_slot pin (freed within 7200s, not held "
            "for the full TTL) rather than forcing a pin onto a possibly-wrong slot; the next turn re-pins normally");
}

TEST_F(SlotAffinity, TwoLiveConversationsOfOneShapeStopDroppingEachOthersPins) {
  EXPECT_EQ(assign("first", kShapeA), (SlotAssignment{1, false}));
  EXPECT_EQ(assign("second", kShapeA), (SlotAssignment{std::nullopt, true})) << "taken for a rewrite at first";
  // The return of a dropped conversation shows that two live ones share the shape. The shape is
  // marked as shared, and the loop below finds both pins steady on slots 1 and 2.
  EXPECT_EQ(assign("first", kShapeA), (SlotAssignment{1, false})) << "the dropped conversation is still live";
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(assign("second", kShapeA), (SlotAssignment{2, false}));
    EXPECT_EQ(assign("first", kShapeA), (SlotAssignment{1, false}));
  }
  // Another shape is still reconciled; the shared one is again once its mark has expired.
  EXPECT_EQ(assign("b-before", kShapeB), (SlotAssignment{3, false}));
  EXPECT_EQ(assign("b-after", kShapeB), (SlotAssignment{std::nullopt, true}));
  // Past the limit both the pins and the shared mark are gone, so "third" starts at slot 1 and
  // "fourth" is again taken for its rewrite.
  clock_->advance(7201s);
  EXPECT_EQ(assign("third", kShapeA), (SlotAssignment{1, false}));
  EXPECT_EQ(assign("fourth", kShapeA), (SlotAssignment{std::nullopt, true}));
}

}  // namespace
}  // namespace zv::admission
