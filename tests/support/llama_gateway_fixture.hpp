#pragma once
// A gateway whose first GGUF catalog model is the tiny test model served by the real llama-server: the model's
// files are written where the catalog row looks for them, the engine runs behind a wrapper that keeps it to two
// threads on a shared machine, and the model is started through the engine's start route.
//
// A test's SetUp places the model, wires the engine into its configuration (adding what else it needs), starts the
// gateway and, where it wants the model running from the start, starts the model:
//
//   if (!place_tiny_model(kContext)) return;  // no llama-server installed: the test is skipped
//   context::GatewayConfig config;
//   wire_engine(config);
//   extra_routes_.push_back(endpoints::client_endpoint_routes());
//   start(std::move(config));
//   start_model();
//
// A test that places the model for several catalog rows sets `rows_`; one that puts a relay between the gateway
// and the engine sets `relayed_engine_port_` and overrides `relay_engine_from`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/llama/llama_server_manager.hpp"
#include "json/json.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"

namespace zv::testing {

// Writes the tiny model under `root`/"data" where each of `rows` looks for its files (a training context of
// `context_length`; by default every reply ends at once, else the model writes until its reply budget runs out),
// and at `root`/"bin"/"llama-server" a wrapper that runs the real engine on two threads with `extra_args` after the
// gateway's own. Relayed (see LlamaGatewayFixture), the wrapper runs the engine on `relayed_port` instead.
void place_tiny_llama(const std::filesystem::path& root, const std::vector<const models::LlamaModelSpec*>& rows,
                      std::uint32_t context_length, bool ends_replies_at_once,
                      const std::vector<std::string>& extra_args = {},
                      std::optional<std::uint16_t> relayed_port = std::nullopt);

class LlamaGatewayFixture : public GatewayFixture {
 protected:
  // The engines are stopped while the gateway's I/O threads still run: their children's pipes belong to them.
  void TearDown() override;

  // The catalog row the tiny model stands in for.
  static const models::LlamaModelSpec& spec();
  static std::string model_query() { return "?model_id=" + spec().id; }
  // The gateway key and a JSON content type.
  Headers auth();

  // Writes the tiny model (a training context of `context_length`; by default every reply ends at once, else the
  // model writes until its reply budget runs out) and its vision projector to the paths of each row of `rows_`
  // under the data directory, and the engine wrapper. Returns false, with the test marked skipped, when no
  // llama-server is installed.
  [[nodiscard]] bool place_tiny_model(std::uint32_t context_length, bool ends_replies_at_once = true);

  // The engine options of this fixture: its own port block, the wrapper, readiness polled without pause and no
  // supervisor ticks during a test.
  engine::llama::LlamaEngineOptions engine_options() const;

  // Puts the llama.cpp engine into `config` (see engine::llama::wire_llama_engine) and keeps its manager.
  void wire_engine(context::GatewayConfig& config);
  void wire_engine(context::GatewayConfig& config, engine::llama::LlamaEngineOptions options);

  // Starts the model through the start route at the placed context and waits (on real time, bounded) until it
  // leaves "starting"; fails the test unless it is then running. In the relayed shape it first waits (bounded) for
  // the engine's launch and hands the port the gateway chose to relay_engine_from.
  void start_model();

  // In the relayed shape, a relay must take `gateway_port` (the port the gateway chose for the engine) and pass
  // on to `*relayed_engine_port_`; the engine starts when this returns.
  virtual void relay_engine_from(std::uint16_t gateway_port) { (void)gateway_port; }

  // The data lines of a server-sent-event body that parse as JSON, in order.
  static std::vector<json::Value> sse_events(const std::string& body);

  std::uint32_t context_length_ = 0;
  // Arguments the engine wrapper adds after the gateway's own (a later flag wins), set before place_tiny_model.
  std::vector<std::string> engine_extra_args_;
  // The catalog rows the tiny model's files are placed for, set before place_tiny_model; TearDown stops each.
  std::vector<const models::LlamaModelSpec*> rows_{&spec()};
  // Where set before place_tiny_model, the wrapper runs the engine on this port instead of the one the gateway
  // chose, once start_model has handed that one to relay_engine_from ("--help" and other calls without a port run
  // as they are).
  std::optional<std::uint16_t> relayed_engine_port_;
  PortBlock block_;
  std::shared_ptr<engine::llama::LlamaServerManager> manager_;
};

}  // namespace zv::testing
