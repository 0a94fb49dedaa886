// The engine's build label from its "--version" output, and the process-wide cell the probe fills once.
#include "capability/llama_build_probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "support/temp_dir.hpp"

namespace zv::calibration {
namespace {

// Checks how the engine's build becomes a short label, and how a coroutine that runs the
// executable keeps that label in one cell for the whole process. The label table needs no
// executable, while the cell test writes a shell script to act as the engine. The cell is expected
// to be empty at first, so nothing else in the process may probe before that test.
TEST(LlamaBuildLabel, FromTheBuildLineElseTheFirstLine) {
  const struct {
    std::string output;
    std::optional<std::string> label;
  } cases[] = {
      {"version: 0.4.0-dev (build 1, commit 80fb11a)\nbuilt with GNU 12.2.0 for Linux x86_64\n", "b1"},
      {"ggml_metal_init: found device\nversion: 8500 (1a2b3c4)\nbuilt with clang build 17\n", "b17"},
      {"load_backend: loaded CPU\nversion: 10276 (abc)\n", "load_backend: loaded CPU"},
      {"  custom build xyz  \n", "custom build xyz"},
      {"  \nversion 3\n", std::nullopt},
      {"", std::nullopt},
  };
  // A number after "build" wins even on a later line, so "clang build 17" gives b17. "build xyz"
  // has no number and falls back to the trimmed first line; a blank first line gives no label.
  for (const auto& c : cases) EXPECT_EQ(capability::llama_build_label(c.output), c.label) << c.output;
}

TEST(LlamaBuildProbe, TheFirstProbeFillsTheCellForTheProcess) {
  testing::TempDir dir;
  const auto binary = dir.path / "llama-server";
  std::ofstream(binary) << "#!/bin/sh\necho 'version: 9 (build 4242, commit x)' >&2\nexit 1\n";
  ::chmod(binary.c_str(), 0700);
  const auto probe = [](std::optional<std::filesystem::path> path) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, capability::detect_and_cache_llama_build(std::move(path), system_clock()),
                                        boost::asio::use_future);
    io.run();
    return result.get();
  };
  EXPECT_EQ(capability::probed_llama_build(), std::nullopt);
  EXPECT_EQ(probe(binary), std::optional<std::string>("b4242"));  // standard error counts; the status does not
  // The outer optional says whether a probe has finished, the inner one whether it found a label.
  EXPECT_EQ(capability::probed_llama_build(),
            std::optional<std::optional<std::string>>(std::optional<std::string>("b4242")));
  // Fixed for the process: another executable, or none, is never asked.
  EXPECT_EQ(probe(std::nullopt), std::optional<std::string>("b4242"));
}

}  // namespace
}  // namespace zv::calibration
