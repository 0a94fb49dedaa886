// Model-file download throughput from the loopback stand-in hub into a partial file and into place, with the
// SHA-256 computed on the way: what bounds it should be the digest and the disk, not copies or small reads.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "llama_provision/hub_transfer.hpp"
#include "support/stand_in_hub.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void BM_DownloadWithDigest(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  const bool digest = state.range(1) != 0;
  zv::testing::StandInHub hub;
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  hub.put_file("/org/m/resolve/main/m.gguf", std::move(body));
  zv::testing::TempDir dir;
  const auto dest = dir.path / "m.gguf";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  zv::llama_provision::TransferSettings settings{.compute_sha256 = digest};
  for (auto _ : state) {
    fs::remove(dest);
    auto out = zv::llama_provision::download_one_file(hub.base_url() + "/org/m/resolve/main/m.gguf", dest, cancel, {},
                                                      settings);
    if (!out) state.SkipWithError(out.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DownloadWithDigest)->Args({512, 1})->Args({512, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
