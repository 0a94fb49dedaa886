/*
 * Answers set-up step queries from the provisioner's current status and hands engine installs on
 * with the stored options.
 */
#include "llama_provision/provisioned_setup.hpp"

#include "context/app_ctx.hpp"

namespace zv::llama_provision {

std::string ProvisionedLlamaSetup::setup_step(const std::filesystem::path&, const models::LlamaModelSpec& spec) {
  return std::string(step_name(provisioner_->status(spec.id).step));
}

// The coroutine reads ctx, build and install_ by reference, so they must outlive the await.
boost::asio::awaitable<Result<std::filesystem::path>> ProvisionedLlamaSetup::install_engine(
    context::AppCtx& ctx, const models::LlamaEngineBuild& build, CancelFlag cancel) {
  co_return co_await provision_llama_engine(ctx.app_data_dir, build, ctx.log, ctx.blocking_executor, install_,
                                            std::move(cancel));
}

}  // namespace zv::llama_provision
