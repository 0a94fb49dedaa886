#pragma once
// What the llama.cpp engine asks of GGUF set-up: a model's set-up step, which the load route and the auto-load's
// readiness check read, and the install of an engine build when no binary on the machine serves it.
// `NoLlamaSetup` answers as a gateway without set-up: a model is "done" when its files are on disk and "idle"
// otherwise (what detection would say), and no build can be installed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "models/llama_catalog.hpp"
#include "util/result.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::llama {

class LlamaSetup {
 public:
  virtual ~LlamaSetup() = default;
  // "idle", "checking_llama_server_binary", "downloading_model", "verifying", "done" or "failed".
  virtual std::string setup_step(const std::filesystem::path& data_dir, const models::LlamaModelSpec& spec) = 0;
  // Installs the build and answers its binary, or the installer's message as callers show it. The install gives up
  // (between its steps and during its transfer) once `cancel` is raised.
  virtual boost::asio::awaitable<Result<std::filesystem::path>> install_engine(
      context::AppCtx& ctx, const models::LlamaEngineBuild& build, std::shared_ptr<std::atomic<bool>> cancel) = 0;
};

class NoLlamaSetup final : public LlamaSetup {
 public:
  std::string setup_step(const std::filesystem::path& data_dir, const models::LlamaModelSpec& spec) override;
  boost::asio::awaitable<Result<std::filesystem::path>> install_engine(
      context::AppCtx& ctx, const models::LlamaEngineBuild& build, std::shared_ptr<std::atomic<bool>> cancel) override;
};

}  // namespace zv::engine::llama
