/*
 * Answers set-up questions from the disk alone: the step is derived from the model's files at the
 * moment of asking, and an install ends at once in an error.
 */
#include "engine/llama/llama_setup.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "engine/llama/llama_server_manager.hpp"

namespace zv::engine::llama {

std::string NoLlamaSetup::setup_step(const std::filesystem::path& data_dir, const models::LlamaModelSpec& spec) {
  return model_files_present(data_dir, spec) ? "done" : "idle";
}

boost::asio::awaitable<Result<std::filesystem::path>> NoLlamaSetup::install_engine(
    context::AppCtx& ctx, const models::LlamaEngineBuild& build, std::shared_ptr<std::atomic<bool>>) {
  // Nothing is attempted first, so the cancel flag stays unnamed; the text gives the build's tag
  // and its managed path.
  co_return fail(
      fmt::format("no llama-server binary for the RIZE Viraro build {} was found at {} or in any of the "
                  "usual install locations \u2014 run Set up for this model first",
                  build.tag, managed_engine_binary_path(ctx.app_data_dir, build).string()));
}

}  // namespace zv::engine::llama
