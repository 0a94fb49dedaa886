// zv_make_tiny_gguf <dir> [stem]: writes the tiny test model and its vision projector into <dir> and prints their
// paths, for benchmarks and manual runs of llama-server.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/tiny_gguf.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <dir> [stem]\n", argv[0]);
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    const auto files = zv::testing::write_tiny_llama_model(argv[1], argc == 3 ? argv[2] : "tiny");
    std::printf("%s\n%s\n", files.model.c_str(), files.projector.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
