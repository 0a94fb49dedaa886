// Port blocks: the first free port of a block, skipping taken ports and ports something listens on.
#include "engine/ports.hpp"

#include <gtest/gtest.h>

#include "support/port_block.hpp"

namespace zv::engine {
namespace {

TEST(Ports, AllocateSkipsTakenAndListeningPorts) {
  testing::PortBlock block;
  const auto first = block.first;
  EXPECT_EQ(allocate_port(first, {}), first);
  EXPECT_EQ(allocate_port(first, {first}), first + 1);
  {
    auto listener = testing::listen_on(first);
    EXPECT_TRUE(port_already_in_use(first));
    EXPECT_EQ(allocate_port(first, {}), first + 1);
  }
  std::set<std::uint16_t> all;
  for (std::uint16_t p = first; p < first + kPortBlockSize; ++p) all.insert(p);
  EXPECT_EQ(allocate_port(first, all), std::nullopt);
}

}  // namespace
}  // namespace zv::engine
