#pragma once
// What the llama.cpp engine asks of subsystems that are built elsewhere: the machine-capability check of a load,
// prompt-cache priming after a load, whether a model is busy, and the idle-unload rule. `NoLlamaNeighbours` answers
// as a machine with no such subsystem: no check refuses, nothing is primed, no model is busy and none is ever
// idle-unloaded. `ServiceLlamaNeighbours` (llama_service_neighbours.hpp) answers from the gateway's services.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "models/llama_catalog.hpp"

namespace zv::context {
struct AppCtx;
}

namespace zv::engine::llama {

class LlamaServerManager;

struct CapabilityVerdict {
  bool hard_blocked = false;
  std::optional<std::string> warning;
};

struct IdleUnload {
  std::uint64_t idle_secs = 0;
  bool never_dispatched = false;
};

class LlamaNeighbours {
 public:
  virtual ~LlamaNeighbours() = default;
  // The machine-capability verdict for a load of `spec` by `manager` needing these bytes (model, and with the
  // host cache); none: unchecked. The manager bounds how long it waits for it.
  virtual boost::asio::awaitable<std::optional<CapabilityVerdict>> capability(context::AppCtx& ctx,
                                                                              const LlamaServerManager& manager,
                                                                              models::LlamaModelSpec spec,
                                                                              std::uint64_t model_bytes,
                                                                              std::uint64_t with_cache_bytes) = 0;
  virtual void prime_after_model_load(const std::string& model_id) = 0;
  // Requests in flight on either admission key of the model, or a calibration running on it.
  virtual bool busy(context::AppCtx& ctx, const std::string& model_id) = 0;
  // Why a running model should be unloaded for idleness now, or none (also when no request could load it again).
  virtual std::optional<IdleUnload> idle_unload_reason(
      context::AppCtx& ctx, std::uint64_t idle_unload_secs, const std::string& claude_alias, bool busy,
      std::optional<std::chrono::steady_clock::time_point> running_since) = 0;
};

class NoLlamaNeighbours final : public LlamaNeighbours {
 public:
  boost::asio::awaitable<std::optional<CapabilityVerdict>> capability(context::AppCtx&, const LlamaServerManager&,
                                                                      models::LlamaModelSpec, std::uint64_t,
                                                                      std::uint64_t) override {
    co_return std::nullopt;
  }
  void prime_after_model_load(const std::string&) override {}
  bool busy(context::AppCtx&, const std::string&) override { return false; }
  std::optional<IdleUnload> idle_unload_reason(context::AppCtx&, std::uint64_t, const std::string&, bool,
                                               std::optional<std::chrono::steady_clock::time_point>) override {
    return std::nullopt;
  }
};

}  // namespace zv::engine::llama
