/*
 * Puts a tiny model and a shell wrapper around the real llama-server into the test's directory,
 * wires the engine into a gateway configuration, starts the gateway and then the model over HTTP.
 * The wrapper and the fixture talk through files in that directory: in the relayed shape the
 * wrapper writes front-port and waits for relay-ready, while start_model waits for the first and
 * writes the second. set_up_engine_gateway runs the steps in order, and each needs the one before:
 * files, engine wiring, gateway start, model start. TearDown asks for each row's model to be
 * stopped before the base fixture goes down.
 */
#include "support/llama_gateway_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "composition/composition.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_args.hpp"
#include "engine/llama/llama_engine.hpp"
#include "json/json.hpp"
#include "models/llama_catalog.hpp"
#include "support/catalog_picks.hpp"
#include "support/json_text.hpp"
#include "support/tiny_gguf.hpp"
#include "support/wait_until.hpp"

namespace zv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The real engine behind a wrapper that keeps it to two threads on a shared machine. Every run with a port (a
// launch, not a "--help") adds a line to `launches` under `dir` and, while `hold` stands there, waits (at most a
// minute) before it runs the engine. Relayed, the wrapper notes the port the gateway chose in `front-port`, runs the
// engine on `relayed_port` instead and holds it back until `relay-ready` stands there.
void write_engine_wrapper(const fs::path& dir, const std::vector<std::string>& extra_args,
                          std::optional<std::uint16_t> relayed_port) {
  const auto path = dir / "bin" / "llama-server";
  std::ofstream wrapper(path);
  std::string args = "\"$@\"";
  wrapper << "#!/bin/bash\n"
          << "dir='" << dir.string() << "'\n"
          << "case \" $* \" in *' --port '*)\n"
          << "  echo launch >> \"$dir/launches\"\n"
          << "  for ((n = 0; n < 1200; n++)); do [ -e \"$dir/hold\" ] || break; sleep 0.05; done ;;\n"
          << "esac\n";
  // Only a call that carries --port is rewritten and held back. With a relayed port of 9000,
  // "--port 8100" leaves 8100 in front-port and becomes "--port 9000". The number is written to a
  // temporary file and then renamed, so that start_model, which waits for front-port to exist,
  // cannot read it half written.
  if (relayed_port) {
    wrapper << "args=(\"$@\")\nrelayed=0\n"
            << "for ((i = 0; i + 1 < ${#args[@]}; i++)); do\n"
            << "  if [ \"${args[i]}\" = --port ]; then\n"
            << "    printf '%s' \"${args[i+1]}\" > \"$dir/front-port.tmp\" && mv \"$dir/front-port.tmp\" "
               "\"$dir/front-port\"\n"
            << "    args[i+1]=" << *relayed_port << "\n    relayed=1\n  fi\ndone\n"
            << "if [ $relayed = 1 ]; then\n"
            << "  for ((n = 0; n < 1200; n++)); do [ -e \"$dir/relay-ready\" ] && break; sleep 0.05; done\n"
            << "fi\n";
    // From here the engine gets the rewritten array rather than the script's own arguments.
    args = "\"${args[@]}\"";
  }
  // With exec the engine takes over the shell's process, so a signal or wait aimed at the process
  // the gateway launched reaches the engine itself. The extra arguments stand last, each in single
  // quotes, and so must not contain a single quote.
  wrapper << "exec " << llama_server_binary().string() << " " << args << " " << kEngineThreadArgs;
  for (const auto& arg : extra_args) wrapper << " '" << arg << "'";
  wrapper << "\n";
  // Closed first, so that the whole script is on file before anything runs it; a stream creates
  // the file without execute permission, which the next call adds.
  wrapper.close();
  fs::permissions(path, fs::perms::owner_all);
}

// Two rows may share a file (a projector): the later copy replaces the earlier one.
void copy_into_place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

void LlamaGatewayFixture::TearDown() {
  if (runtime_) {
    for (const auto* row : rows_) (void)send("POST", "/api/llama/server/stop?model_id=" + row->id, auth());
  }
  GatewayFixture::TearDown();
}

const models::LlamaModelSpec& LlamaGatewayFixture::spec() { return gguf(); }

Headers LlamaGatewayFixture::auth() { return {{"x-api-key", key()}, {"content-type", "application/json"}}; }

void place_tiny_llama_files(const fs::path& scratch, const fs::path& data_dir,
                            const std::vector<const models::LlamaModelSpec*>& rows, TinyModelShape shape) {
  fs::create_directories(scratch);
  // Drawn once and copied for each row, so all rows serve the same model. A row for which
  // mmproj_path gives nothing gets no projector.
  const auto tiny = write_tiny_llama_model(scratch, "tiny", 1, shape);
  for (const auto* row : rows) {
    copy_into_place(tiny.model, models::llama_catalog::model_path(data_dir, *row));
    if (auto projector = engine::llama::mmproj_path(data_dir, *row)) copy_into_place(tiny.projector, *projector);
  }
}

void place_tiny_llama(const fs::path& root, const std::vector<const models::LlamaModelSpec*>& rows,
                      std::uint32_t context_length, bool ends_replies_at_once,
                      const std::vector<std::string>& extra_args, std::optional<std::uint16_t> relayed_port) {
  place_tiny_llama_files(root / "tiny", root / "data", rows, {context_length, ends_replies_at_once});
  fs::create_directories(root / "bin");
  write_engine_wrapper(root, extra_args, relayed_port);
}

bool LlamaGatewayFixture::place_tiny_model(std::uint32_t context_length, bool ends_replies_at_once) {
  if (!fs::exists(llama_server_binary())) {
    // GTEST_SKIP returns from the function it stands in with no value, which a bool function
    // cannot do; the lambda takes that return, and the false below tells the caller to stop.
    [] { GTEST_SKIP() << "no llama-server installed"; }();
    return false;
  }
  // Remembered for start_model, which asks for the same context the model was written with.
  context_length_ = context_length;
  place_tiny_llama(dir_.path, rows_, context_length, ends_replies_at_once, engine_extra_args_, relayed_engine_port_);
  return true;
}

engine::llama::LlamaEngineOptions LlamaGatewayFixture::engine_options() const {
  engine::llama::LlamaEngineOptions options;
  options.port_block_start = block_.first;
  options.binary_search_dirs = {dir_.path / "bin"};
  options.readiness.poll_interval = 0s;
  options.supervisor_tick = 24h;
  return options;
}

void LlamaGatewayFixture::set_up_engine_gateway(EngineGateway shape, context::GatewayConfig config,
                                                std::optional<engine::llama::LlamaEngineOptions> options) {
  // The test is already marked skipped here, so neither the engine nor the gateway is set up.
  if (!place_tiny_model(shape.context_length, shape.ends_replies_at_once)) return;
  auto llama = options ? std::move(*options) : engine_options();
  if (shape.composed) {
    composition::CompositionOptions composition;
    composition.llama = std::move(llama);
    // The port block is taken only in this shape and stays in the fixture, not in this scope, so
    // that it lasts as long as the gateway that uses its ports.
    composition.mlx.port_block_start = mlx_block_.emplace().first;
    if (!shape.update_service_url.empty()) composition.updates.service_url = shape.update_service_url;
    composition::compose_gateway(config, std::move(composition));
    // Composition builds the manager itself, so it is fetched back out of the runtime; the cast
    // relies on that runtime being a LlamaEngineRuntime.
    manager_ =
        std::dynamic_pointer_cast<engine::llama::LlamaEngineRuntime>(config.services.engines->llama.runtime)->manager();
  } else {
    manager_ = engine::llama::wire_llama_engine(config, std::move(llama));
  }
  // Must come after manager_ is set, which the callback may use, and before the configuration is
  // moved into start.
  if (shape.with_engine) shape.with_engine(config);
  // The composed gateway has the client routes already; adding them here would register them
  // twice.
  if (shape.client_routes && !shape.composed) extra_routes_.push_back(endpoints::client_endpoint_routes());
  start(std::move(config));
  // A fatal assertion inside start would leave only start, so it is checked for here before a
  // model is asked for.
  if (HasFatalFailure() || !shape.model_running) return;
  start_model();
}

void LlamaGatewayFixture::start_model() {
  const auto front_port_file = dir_.path / "front-port";
  const auto relay_ready_file = dir_.path / "relay-ready";
  // Files left by an earlier start must go before the request: an old front-port would end the
  // wait at once with the wrong port, and an old relay-ready would let the engine run before the
  // relay is in place.
  if (relayed_engine_port_) {
    fs::remove(front_port_file);
    fs::remove(relay_ready_file);
  }
  const auto target =
      "/api/llama/server/start" + model_query() + "&context_override=" + std::to_string(context_length_);
  ASSERT_EQ(send("POST", target, auth()).status, 202u);
  if (relayed_engine_port_) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(front_port_file); }, 60s)) << "the engine was never launched";
    std::string front;
    std::ifstream(front_port_file) >> front;
    relay_engine_from(static_cast<std::uint16_t>(std::stoi(front)));
    // Written only after relay_engine_from has returned, since this file is what lets the waiting
    // wrapper run the engine.
    std::ofstream(relay_ready_file) << "ready";
  }
  // The engine loads on real time; the start task runs after the route answered.
  json::Value all;
  const bool left_starting = wait_until(
      [&] {
        all = json::parse(send("GET", "/api/llama/server/status/all", auth()).body).value();
        // Right after the 202 the list may be empty or the state still "stopped", so both count as
        // not yet begun. Any other state ends the wait, a failed start included, and the last
        // assertion then prints the whole status instead of waiting out the 120 seconds.
        return !all.empty() && all[0]["state"] != "starting" && all[0]["state"] != "stopped";
      },
      120s);
  ASSERT_TRUE(left_starting) << "the engine never left starting";
  ASSERT_EQ(all[0]["state"], "running") << json::dump(all);
}

std::vector<json::Value> LlamaGatewayFixture::sse_events(const std::string& body) { return sse_data_events(body); }

}  // namespace zv::testing
