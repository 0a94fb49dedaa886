#pragma once
// GGUF model set-up as the gateway runs it: the job that makes a model runnable (engine build, model files,
// verification), its start, cancel and status routes, the deletion route, and the installation check that
// start-up, the status route and the deletion run. `wire_llama_provisioning` puts them into a gateway
// configuration; the hub and engine-release addresses come from it, so tests point them at loopback.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "context/gateway_config.hpp"
#include "llama_provision/engine_install.hpp"
#include "llama_provision/hub_transfer.hpp"
#include "llama_provision/provisioner.hpp"
#include "models/llama_catalog.hpp"

namespace zv::engine::llama {
class LlamaServerManager;
}

namespace zv::llama_provision {

struct LlamaProvisionOptions {
  std::string hub_base_url;  // empty: the gateway configuration's
  TransferSettings transfer;
  EngineInstallOptions engine;
  std::chrono::milliseconds head_limit{20'000};
};

// What the routes, the job and the start-up task share.
struct LlamaProvisioning {
  std::shared_ptr<LlamaProvisioner> provisioner = std::make_shared<LlamaProvisioner>();
  std::shared_ptr<engine::llama::LlamaServerManager> manager;
  LlamaProvisionOptions options;
};

// Sets the model's step to "done" when every file is on disk with a size above zero, else "idle"; a model
// whose set-up or deletion holds the claim is left alone, so a running job's status is never overwritten.
void detect_existing_installation(LlamaProvisioner& provisioner, const models::LlamaModelSpec& spec,
                                  const std::filesystem::path& data_dir);

// The set-up job of one model; it owns the model's claim (taken by the caller) and releases it at its end,
// also when the task is dropped.
boost::asio::awaitable<void> run(std::shared_ptr<context::AppCtx> ctx, std::shared_ptr<LlamaProvisioning> p,
                                 const models::LlamaModelSpec* spec);

void register_llama_provision_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                                     const std::shared_ptr<LlamaProvisioning>& p);

// Routes, the start-up detection task and the shared state.
std::shared_ptr<LlamaProvisioning> wire_llama_provisioning(context::GatewayConfig& config,
                                                           std::shared_ptr<engine::llama::LlamaServerManager> manager,
                                                           LlamaProvisionOptions options = {});

}  // namespace zv::llama_provision
