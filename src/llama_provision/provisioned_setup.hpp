#pragma once
// The llama.cpp engine's view of GGUF set-up: a model's set-up step is the provisioner's status, and a start that
// finds no binary for its build installs the build with the engine-build installer.

#include <memory>

#include "engine/llama/llama_setup.hpp"
#include "llama_provision/engine_install.hpp"
#include "llama_provision/provisioner.hpp"

namespace zv::llama_provision {

class ProvisionedLlamaSetup final : public engine::llama::LlamaSetup {
 public:
  ProvisionedLlamaSetup(std::shared_ptr<LlamaProvisioner> provisioner, EngineInstallOptions install)
      : provisioner_(std::move(provisioner)), install_(std::move(install)) {}

  std::string setup_step(const std::filesystem::path& data_dir, const models::LlamaModelSpec& spec) override;
  boost::asio::awaitable<Result<std::filesystem::path>> install_engine(context::AppCtx& ctx,
                                                                       const models::LlamaEngineBuild& build,
                                                                       CancelFlag cancel) override;

 private:
  std::shared_ptr<LlamaProvisioner> provisioner_;
  EngineInstallOptions install_;
};

}  // namespace zv::llama_provision
