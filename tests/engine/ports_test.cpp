// Port blocks: the first free port of a block, skipping taken ports and ports something listens on.
#include "engine/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// An engine that answered health checks and closed each connection first leaves them in TIME_WAIT on its port
// after it exits; the port is free for the next engine all the same.
TEST(Ports, ConnectionsLeftInTimeWaitDoNotMakeThePortLookTaken) {
  testing::PortBlock block;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;  // as HTTP servers, the engine among them, set it
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(block.first);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the server side closes first, so its end waits in TIME_WAIT
  char byte = 0;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  ::close(listener);
  EXPECT_FALSE(port_already_in_use(block.first));
}

}  // namespace
}  // namespace zv::engine
