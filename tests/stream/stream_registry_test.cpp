// The stream registry: ids, counts, aborts by the dispatched name, progress and prefill queries under every name.
#include "stream/stream_registry.hpp"

#include <gtest/gtest.h>

namespace zv::stream {
namespace {

using Progress = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// A registration is an owned handle: its stream counts for as long as the handle lives.
TEST(StreamRegistry, CountsFollowRegistrationsAndDrops) {
  StreamRegistry registry;
  auto a = registry.register_stream("coder");
  auto b = registry.register_stream("coder");
  EXPECT_GT(b.registration.id(), a.registration.id());
  EXPECT_EQ(registry.active_count("coder"), 2u);
  EXPECT_EQ(registry.active_model_count(), 1u);
  EXPECT_EQ(registry.total_active_count(), 2u);
  {
    // Held only within this block, so leaving it drops the writer stream.
    auto other = registry.register_stream("writer");
    EXPECT_EQ(registry.active_model_count(), 2u);
  }
  EXPECT_EQ(registry.active_model_count(), 1u) << "the last registration of an alias removes the alias";
  EXPECT_EQ(registry.active_count("writer"), 0u);
  // Assigning an empty value destroys the old registration, which takes the first stream out while
  // b stays.
  a = StreamRegistry::Registered{};
  EXPECT_EQ(registry.active_count("coder"), 1u);
}

// An abort raises a flag that the holder of the cancel receiver reads with borrow. The stream
// stays registered until its holder drops it, hence the count of 4 at the end.
TEST(StreamRegistry, AbortsReachOnlyTheNamedStreams) {
  StreamRegistry registry;
  EXPECT_EQ(registry.abort_all("coder"), 0u);
  auto a = registry.register_stream("coder", {"coder-codex", "native/id"});
  auto b = registry.register_stream("coder");
  auto c = registry.register_stream("coder");
  auto other = registry.register_stream("writer");
  c.cancel = {};  // a receiver already gone still counts
  EXPECT_EQ(registry.abort_all("coder"), 3u);
  EXPECT_TRUE(a.cancel.borrow());
  EXPECT_TRUE(b.cancel.borrow());
  EXPECT_FALSE(other.cancel.borrow());
  EXPECT_EQ(registry.abort_all("native/id"), 0u) << "an abort names the dispatched name only";
  // Alias and id must match together; a valid id alone aborts nothing.
  EXPECT_FALSE(registry.abort_one("coder", other.registration.id())) << "an id under another alias is not found";
  EXPECT_FALSE(other.cancel.borrow());
  EXPECT_TRUE(registry.abort_one("writer", other.registration.id()));
  EXPECT_TRUE(other.cancel.borrow());
  EXPECT_EQ(registry.total_active_count(), 4u) << "aborting unregisters nothing";
}

// The extra names are for queries. One stream registered under three names answers to each of them
// with the same count and progress.
TEST(StreamRegistry, CountsAndProgressAnswerToEveryNameOfTheModel) {
  StreamRegistry registry;
  auto s = registry.register_stream("coder-codex", {"coder", "native/id"});
  s.registration.prefill_progress()->store(pack_prefill_progress(10, 50));
  for (const char* name : {"coder-codex", "coder", "native/id"}) {
    EXPECT_EQ(registry.active_count(name), 1u) << name;
    EXPECT_EQ(registry.prefill_progress(name), (Progress{{10, 50}})) << name;
  }
  EXPECT_EQ(registry.active_count("else"), 0u);
}

// A cell of 0 means no progress yet, while 0 of 500 is a nonzero cell and counts. The number
// processed decides, not the share done: 300 of 4000 beats 100 of 9000. With 100 processed in
// both, the stream registered later wins.
TEST(StreamRegistry, ProgressPicksTheMostProcessedLaterOnTies) {
  struct Case {
    std::vector<std::uint64_t> cells;
    Progress expected;
  } cases[] = {
      {{0, 0}, std::nullopt},
      {{pack_prefill_progress(0, 500)}, Progress{{0, 500}}},
      {{pack_prefill_progress(100, 4000), pack_prefill_progress(100, 9000)}, Progress{{100, 9000}}},
      {{pack_prefill_progress(300, 4000), 0, pack_prefill_progress(100, 9000)}, Progress{{300, 4000}}},
  };
  for (const auto& c : cases) {
    StreamRegistry registry;
    // Keeps the registrations alive until the queries are done. Without it each stream would be
    // gone again at the end of its loop pass.
    std::vector<StreamRegistry::Registered> held;
    for (auto cell : c.cells) {
      held.push_back(registry.register_stream("m"));
      held.back().registration.prefill_progress()->store(cell);
    }
    EXPECT_EQ(registry.prefill_progress("m"), c.expected);
    // Checks only that there is an answer, not which stream it comes from.
    EXPECT_EQ(registry.newest_prefill_progress().has_value(), c.expected.has_value());
  }
}

// A stream counts as prefilling from registration on, even with no progress stored; only the
// output flag ends it.
TEST(StreamRegistry, AStreamIsPrefillingUntilItsFirstOutput) {
  StreamRegistry registry;
  EXPECT_FALSE(registry.any_active_stream_is_prefilling());
  auto s = registry.register_stream("m");
  EXPECT_TRUE(registry.any_active_stream_is_prefilling());
  s.registration.output_started()->store(true);
  EXPECT_FALSE(registry.any_active_stream_is_prefilling());
}

// The processed count sits in the upper 32 bits and the total in the lower. The total 4294967303
// is 2^32 + 7, so it is cut to 7 and must not spill over and turn the 1 above it into 2.
TEST(StreamRegistry, ProgressCellPacksTruncatedHalves) {
  EXPECT_EQ(pack_prefill_progress(5, 10), (5ull << 32) | 10);
  EXPECT_EQ(unpack_prefill_progress(pack_prefill_progress(1, 4294967303ull)),
            (std::pair<std::uint32_t, std::uint32_t>{1, 7}));
}

}  // namespace
}  // namespace zv::stream
