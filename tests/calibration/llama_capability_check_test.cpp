// The llama.cpp capability check end to end: memory facts in, the engine probed, the verdict.
#include "capability/llama_capability_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::calibration {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t kGB = 1'000'000'000;

// Drives the check coroutine on an io_context of its own. co_spawn only queues the work; io.run()
// executes it and returns once nothing is left, so result.get() finds the answer ready and
// rethrows whatever the coroutine threw.
LlamaSystemCapability run_check(capability::LlamaBinaryProbe& probe, const capability::LlamaEngineLookup& lookup,
                                const capability::MachineMemory& m, std::uint64_t need, std::uint64_t required) {
  asio::io_context io;
  auto result =
      asio::co_spawn(io, capability::check_llama_capability(probe, lookup, m, need, required), asio::use_future);
  io.run();
  return result.get();
}

TEST(LlamaCapabilityCheck, ProbesTheEngineAndDecides) {
  testing::TempDir dir;
  const auto binary = dir.path / "llama-server";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // it is made executable and run; Linux refuses to execute a file that is still open for writing.
  std::ofstream(binary) << "#!/bin/sh\necho '--cache-ram N'\n";
  ::chmod(binary.c_str(), 0700);

  capability::LlamaBinaryProbe probe;
  const capability::LlamaEngineLookup found{dir.path / "managed/llama-server", true, {binary}};
  // The same candidates with just the flag turned off, so a different answer below can come from
  // nothing else.
  const capability::LlamaEngineLookup not_found{dir.path / "managed/llama-server", false, {binary}};
  const capability::MachineMemory plenty{64 * kGB, 40 * kGB, std::nullopt};

  const auto ok = run_check(probe, found, plenty, 20 * kGB, 24 * kGB);
  EXPECT_TRUE(ok.meets_requirements);
  EXPECT_TRUE(ok.engine_resolvable);
  // No engine only clears the flag; the verdict stands.
  const auto missing = run_check(probe, not_found, plenty, 20 * kGB, 24 * kGB);
  EXPECT_TRUE(missing.meets_requirements);
  EXPECT_FALSE(missing.engine_resolvable);

  const auto unknown =
      run_check(probe, found, capability::MachineMemory{std::nullopt, 10 * kGB, std::nullopt}, 5 * kGB, 6 * kGB);
  // An unknown total is reported as 0, which must not be read as a measured size; it does not
  // block the model and surfaces as the warning instead.
  EXPECT_EQ(unknown.total_ram_bytes, 0u);
  EXPECT_EQ(unknown.available_ram_bytes, 10 * kGB);
  EXPECT_FALSE(unknown.hard_blocked);
  EXPECT_EQ(unknown.warning,
            std::optional<std::string>("Couldn't determine this machine's total memory — proceed with caution."));
}

}  // namespace
}  // namespace zv::calibration
