#pragma once
// A gateway whose first GGUF catalog model is the tiny test model served by the real llama-server: the model's
// files are written where the catalog row looks for them, the engine runs behind a wrapper that keeps it to two
// threads on a shared machine, and the model is started through the engine's start route.
//
// A test's SetUp hands its configuration (with what else it needs) to set_up_engine_gateway, which places the
// model, wires the engine, starts the gateway and, unless asked otherwise, the model:
//
//   context::GatewayConfig config;
//   config.services.machine = machine_;
//   set_up_engine_gateway({.model_running = false}, std::move(config));
//
// A test that places the model for several catalog rows sets `rows_`; one that puts a relay between the gateway
// and the engine sets `relayed_engine_port_` and overrides `relay_engine_from`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/llama/llama_server_manager.hpp"
#include "json/json.hpp"
#include "support/gateway_fixture.hpp"
#include "support/port_block.hpp"
#include "support/tiny_gguf.hpp"

namespace zv::testing {

// Room for a reasoning model's reply budget (4096 tokens) beside the gateway's reserve: the context the tests
// that send clients' requests give the tiny model. A model that ends every reply at once never spends the budget.
inline constexpr std::uint32_t kClientContext = 16384;

// Writes the tiny model of `shape` (drawn under `scratch`) and its vision projector where each of `rows` looks
// for its files under `data_dir`.
void place_tiny_llama_files(const std::filesystem::path& scratch, const std::filesystem::path& data_dir,
                            const std::vector<const models::LlamaModelSpec*>& rows, TinyModelShape shape);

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
  // How a test's gateway is set up around the engine.
  struct EngineGateway {
    // The tiny model's training context, which the model is also started at.
    std::uint32_t context_length = kClientContext;
    // Every reply ends at once; else the model writes until its reply budget runs out.
    bool ends_replies_at_once = true;
    // The client endpoints (/v1/messages and the OpenAI routes), registered after the test's own routes.
    bool client_routes = true;
    // The model started, and running, before the test body.
    bool model_running = true;
    // Adds to the configuration what needs the engine (manager_ is set when it runs).
    std::function<void(context::GatewayConfig&)> with_engine;
    // The gateway composed as the shipped program composes it (every area's routes, the client endpoints
    // included, both engines and the start-up tasks), the MLX engine on a port block of the fixture's own.
    bool composed = false;
    // Composed: the update service the catalog check asks (none, as shipped, when empty).
    std::string update_service_url;
  };

  // The SetUp of a real-engine test: places the tiny model (the test is skipped when no llama-server is
  // installed), wires the engine (or composes the gateway) into `config` with `options` (engine_options() when
  // none), lets `with_engine` add to it, adds the client routes, starts the gateway and then the model, as `shape`
  // asks.
  void set_up_engine_gateway(EngineGateway shape, context::GatewayConfig config = {},
                             std::optional<engine::llama::LlamaEngineOptions> options = std::nullopt);

  // The engines are stopped while the gateway's I/O threads still run: their children's pipes belong to them.
  void TearDown() override;

  // The catalog row the tiny model stands in for.
  static const models::LlamaModelSpec& spec();
  static std::string model_query() { return "?model_id=" + spec().id; }
  // The gateway key and a JSON content type.
  Headers auth();

  // The engine options of this fixture: its own port block, the wrapper, readiness polled without pause and no
  // supervisor ticks during a test.
  engine::llama::LlamaEngineOptions engine_options() const;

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
  // Arguments the engine wrapper adds after the gateway's own (a later flag wins), set before set_up_engine_gateway.
  std::vector<std::string> engine_extra_args_;
  // The catalog rows the tiny model's files are placed for, set before set_up_engine_gateway; TearDown stops each.
  std::vector<const models::LlamaModelSpec*> rows_{&spec()};
  // Where set before set_up_engine_gateway, the wrapper runs the engine on this port instead of the one the gateway
  // chose, once start_model has handed that one to relay_engine_from ("--help" and other calls without a port run
  // as they are).
  std::optional<std::uint16_t> relayed_engine_port_;
  PortBlock block_;
  std::optional<PortBlock> mlx_block_;  // the composed shape's
  std::shared_ptr<engine::llama::LlamaServerManager> manager_;

 private:
  // Writes the tiny model and its vision projector to the paths of each row of `rows_` under the data directory,
  // and the engine wrapper. Returns false, with the test marked skipped, when no llama-server is installed.
  [[nodiscard]] bool place_tiny_model(std::uint32_t context_length, bool ends_replies_at_once);
};

}  // namespace zv::testing
