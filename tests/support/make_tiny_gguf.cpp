// zv_make_tiny_gguf <dir> [stem] [--context N] [--ends-at-once]: writes the tiny test model and its vision projector
// into <dir> and prints their paths, for benchmarks and manual runs of llama-server and of the gateway. The model is
// trained for a context of N tokens (8192 unless told); with --ends-at-once every reply ends at once, else a reply
// runs until its budget.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/tiny_gguf.hpp"

int main(int argc, char** argv) {
  std::filesystem::path dir;
  std::string stem = "tiny";
  zv::testing::TinyModelShape shape;
  bool named = false;
  bool usage = argc < 2;
  try {
    for (int i = 1; i < argc && !usage; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--context" && i + 1 < argc) {
        shape.context_length = static_cast<std::uint32_t>(std::stoul(argv[++i]));
      } else if (arg == "--ends-at-once") {
        shape.ends_replies_at_once = true;
      } else if (arg.starts_with("--")) {
        usage = true;
      } else if (dir.empty()) {
        dir = arg;
      } else if (!named) {
        stem = arg;
        named = true;
      } else {
        usage = true;
      }
    }
    if (usage || dir.empty()) {
      std::fprintf(stderr, "usage: %s <dir> [stem] [--context N] [--ends-at-once]\n", argv[0]);
      return 2;
    }
    std::filesystem::create_directories(dir);
    const auto files = zv::testing::write_tiny_llama_model(dir, stem, 1, shape);
    std::printf("%s\n%s\n", files.model.c_str(), files.projector.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
