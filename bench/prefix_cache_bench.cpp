// The share of prompt tokens the engine serves from its own cache over interleaved coding sessions: eight
// conversations that share one client's system prompt and tools take turns, round robin, on a model with four
// llama-server slots (the real llama-server with the tiny GGUF behind the gateway, compaction and anchors wired as
// in the application). Each turn adds an assistant answer and a user message with a tool's output. The figures come
// from the usage the engine reports (prompt tokens and cached tokens), as the gateway hands it to the client.
//
// Not a Google Benchmark program: one pass, figures printed. Run by hand:
//   build/bench_prefix_cache [turns (8)] [sessions (8)] [--host-cache]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admission/admission_services.hpp"
#include "compaction/local_compaction.hpp"
#include "composition/gateway_start.hpp"
#include "endpoints/endpoints.hpp"
#include "engine/llama/llama_engine.hpp"
#include "engine/llama/llama_server_manager.hpp"
#include "gateway/gateway.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "models/catalog_index.hpp"
#include "models/llama_catalog.hpp"
#include "state/app_state.hpp"
#include "support/http_client.hpp"
#include "support/tiny_gguf.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace llama = zv::engine::llama;

constexpr std::uint16_t kPortBlock = 27300;
constexpr std::uint32_t kSlots = 4;
constexpr std::uint32_t kPerSlotContext = 16384;
constexpr std::uint32_t kContext = kSlots * kPerSlotContext;
const std::string kModelId = "bench-tiny-four-slots-gguf";

// A fetched catalog entry for the tiny model. The catalog gives every entry one slot, so the harness widens this
// entry's spec (built once and kept for the process) to four slots before anything reads it.
// It names the default engine build, for which the machine's own llama-server stands in.
const zv::models::LlamaModelSpec* four_slot_spec() {
  const auto& build = zv::models::default_llama_engine_build();
  const std::string document = R"({"schema_version":"1","entries":[{
    "schema_version":"1","content_version":"bench-v1","id":")" +
                               kModelId + R"(",
    "gguf_architecture":"llama","repo_id":"bench/tiny","display_name":"Tiny four-slot bench model",
    "gguf_filename":"tiny.gguf","size_bytes":1000000,"required_ram_bytes":100000000,
    "context_length":)" + std::to_string(kContext) +
                               R"(,"quantization":"F32","params_string":"1M","family":"tiny",
    "engine":"llama","role":"primary","reasoning_capable":false,
    "engine_channel":{"tag":")" +
                               build.tag + R"(","download_base":")" + build.download_base + R"(",
      "macos_aarch64":{"filename":")" +
                               build.macos_aarch64->filename + R"(","sha256":")" + std::string(64, 'a') + R"(",
      "size_bytes":5}},
    "required_core_capabilities":[]}]})";
  auto parsed = zv::models::parse_adapter_manifest_document(document);
  if (!parsed) {
    std::fprintf(stderr, "catalog document refused: %s\n", parsed.error().c_str());
    return nullptr;
  }
  for (auto& outcome : zv::models::instance().apply_entries(parsed->entries)) {
    if (!outcome.applied()) {
      std::fprintf(stderr, "catalog entry refused: %s\n", outcome.refusal->c_str());
      return nullptr;
    }
  }
  const auto* spec = zv::models::llama_catalog::find_spec(kModelId);
  if (spec != nullptr) const_cast<zv::models::LlamaModelSpec*>(spec)->n_slots = kSlots;
  return spec;
}

// Deterministic filler text of about `words` words on a topic, varied enough to tokenise like prose and code.
std::string text_about(const std::string& topic, int words, unsigned seed) {
  static const char* const kWords[] = {"module",  "request", "buffer",  "parser", "socket", "thread", "cache",
                                       "config",  "handler", "stream",  "token",  "engine", "router", "schema",
                                       "payload", "timeout", "session", "queue",  "record", "index"};
  std::string out = topic + ":";
  unsigned state = seed * 2654435761u + 12345u;
  for (int i = 0; i < words; ++i) {
    state = state * 1103515245u + 12345u;
    out += ' ';
    out += kWords[(state >> 16) % std::size(kWords)];
    if (i % 12 == 11) out += i % 24 == 23 ? ".\n" : ";";
  }
  return out;
}

zv::json::Value coding_tools() {
  auto tool = [](const char* name, const char* description, const char* argument) {
    return zv::json::Value{
        {"name", name},
        {"description", description},
        {"input_schema",
         {{"type", "object"},
          {"properties", {{argument, {{"type", "string"}, {"description", "The " + std::string(argument)}}}}},
          {"required", zv::json::Value::array({argument})}}}};
  };
  return zv::json::Value::array(
      {tool("Read", "Reads a file of the repository and returns its lines.", "path"),
       tool("Edit", "Replaces one exact text of a file with another.", "path"),
       tool("Bash", "Runs a shell command in the repository and returns its output.", "command")});
}

struct Figures {
  std::uint64_t prompt = 0;
  std::uint64_t cached = 0;
  std::uint64_t added = 0;  // tokens no cache can serve: what each turn adds to the one before
  double share() const { return prompt == 0 ? 0 : 100.0 * static_cast<double>(cached) / static_cast<double>(prompt); }
};

struct Options {
  int turns = 8;
  int sessions = 8;
  // Lets the engine keep idle slots' prompts in host RAM although the gateway switches that cache off for the
  // engine builds it does not trust with it: what the engine could serve with it, for comparison.
  bool host_cache = false;
};

// The engine's wrapper: two threads; with the host cache asked for, the flags that switch it off are dropped.
void write_engine_wrapper(const fs::path& path, bool host_cache) {
  std::ofstream out(path);
  out << "#!/bin/bash\nargs=()\nskip=0\nfor a in \"$@\"; do\n";
  if (host_cache) {
    out << "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
        << "  if [ \"$a\" = --cache-ram ]; then skip=1; continue; fi\n"
        << "  if [ \"$a\" = --no-cache-idle-slots ]; then continue; fi\n";
  }
  out << "  args+=(\"$a\")\ndone\nexec " << zv::testing::llama_server_binary().string()
      << " \"${args[@]}\" -t 2 -tb 2\n";
  out.close();
  fs::permissions(path, fs::perms::owner_all);
}

int run(const Options& o) {
  const int turns = o.turns;
  const int kSessions = o.sessions;
  const fs::path dir = fs::temp_directory_path() / ("zv-prefix-cache-bench-" + zv::util::uuid_v4_simple());
  const auto data = dir / "data";
  const auto* spec = four_slot_spec();
  if (spec == nullptr) return 1;
  fs::create_directories(dir / "tiny");
  const auto tiny = zv::testing::write_tiny_llama_model(dir / "tiny", "tiny", 1, {kPerSlotContext, true});
  const auto model = zv::models::llama_catalog::model_path(data, *spec);
  fs::create_directories(model.parent_path());
  fs::copy_file(tiny.model, model);
  fs::create_directories(dir / "bin");
  write_engine_wrapper(dir / "bin" / "llama-server", o.host_cache);

  zv::context::GatewayConfig config;
  config.listen_address = "127.0.0.1:0";
  config.app_data_dir = data;
  config.handle_signals = false;
  auto compaction = zv::compaction::wire_local_compaction(config);
  llama::LlamaEngineOptions options;
  options.port_block_start = kPortBlock;
  options.binary_search_dirs = {dir / "bin"};
  options.readiness.poll_interval = std::chrono::milliseconds(10);
  options.neighbours = zv::compaction::priming_llama_neighbours(compaction);
  auto manager = llama::wire_llama_engine(config, options);
  compaction->set_llama_manager(manager);
  config.route_registrars.push_back(zv::endpoints::client_endpoint_routes());
  auto runtime = std::make_unique<zv::gateway::Runtime>(4);
  auto started = zv::composition::start_gateway(*runtime, std::move(config));
  if (!started) {
    std::fprintf(stderr, "gateway: %s\n", started.error().c_str());
    return 1;
  }
  runtime->start_background();
  auto& ctx = *started->ctx;
  // On a strand, as the gateway's own starts run (installing an engine build needs one).
  asio::co_spawn(asio::make_strand(ctx.executor), manager->start(ctx, *spec, ctx.state->get_llama_tuning(), kContext),
                 asio::use_future)
      .get();
  const auto instance = manager->find_instance(kModelId);
  int code = 0;
  if (!instance || instance->status().state != zv::settings::ServerState::running) {
    std::fprintf(stderr, "the model did not reach running\n");
    for (auto& line : ctx.log->list()) std::fprintf(stderr, "  %s: %s\n", line.category.c_str(), line.summary.c_str());
    code = 1;
  } else {
    const auto port = static_cast<unsigned short>(std::stoi(started->address.substr(started->address.rfind(':') + 1)));
    const zv::testing::Headers headers = {{"x-api-key", ctx.state->get_gateway_key().value},
                                          {"content-type", "application/json"},
                                          {"user-agent", "claude-cli/2.1.0"}};
    const std::string system = text_about("You are a coding agent. Follow the repository's conventions", 1800, 7);
    const auto tools = coding_tools();
    std::vector<zv::json::Value> sessions(kSessions, zv::json::Value::array());
    std::vector<std::uint64_t> last_prompt(kSessions, 0);
    Figures all, later, first_turns;
    std::vector<Figures> by_turn(static_cast<std::size_t>(turns));
    auto& limits = ctx.services.admission->llama;
    for (int turn = 0; turn < turns && code == 0; ++turn) {
      for (int s = 0; s < kSessions; ++s) {
        auto& messages = sessions[static_cast<std::size_t>(s)];
        if (turn == 0) {
          messages.push_back({{"role", "user"},
                              {"content", text_about("Task " + std::to_string(s) + ": fix the failing test", 120,
                                                     100u + static_cast<unsigned>(s))}});
        } else {
          const unsigned seed = 1000u * static_cast<unsigned>(s) + static_cast<unsigned>(turn);
          messages.push_back(
              {{"role", "assistant"}, {"content", text_about("I will look at the next file", 40, seed)}});
          messages.push_back({{"role", "user"}, {"content", text_about("Tool output", 160, seed + 500u)}});
        }
        zv::json::Value body = {{"model", spec->claude_alias},
                                {"max_tokens", 16},
                                {"system", system},
                                {"tools", tools},
                                {"messages", messages}};
        limits.burst.refund(spec->claude_alias, zv::admission::kBurstWindow);
        limits.sustained.refund(spec->claude_alias, zv::admission::kSustainedWindow);
        auto reply = zv::testing::send_request(port, "POST", "/v1/messages", headers, zv::json::dump(body));
        auto parsed = zv::json::parse(reply.body);
        if (reply.status != 200 || !parsed || !parsed->contains("usage")) {
          std::fprintf(stderr, "session %d turn %d: HTTP %u %s\n", s, turn, reply.status, reply.body.c_str());
          code = 1;
          break;
        }
        const auto& usage = (*parsed)["usage"];
        const std::uint64_t prompt = usage["input_tokens"].get<std::uint64_t>();
        const std::uint64_t cached =
            usage.contains("cache_read_input_tokens") ? usage["cache_read_input_tokens"].get<std::uint64_t>() : 0;
        const std::uint64_t added = prompt - std::min(prompt, last_prompt[static_cast<std::size_t>(s)]);
        last_prompt[static_cast<std::size_t>(s)] = prompt;
        for (Figures* f : {&all, turn == 0 ? &first_turns : &later, &by_turn[static_cast<std::size_t>(turn)]}) {
          f->prompt += prompt;
          f->cached += cached;
          f->added += turn == 0 ? 0 : added;
        }
      }
    }
    if (code == 0) {
      std::printf("%d sessions x %d turns on %u slots of %u tokens%s\n", kSessions, turns, kSlots, kPerSlotContext,
                  o.host_cache ? ", engine host cache on" : "");
      for (int t = 0; t < turns; ++t) {
        const auto& f = by_turn[static_cast<std::size_t>(t)];
        std::printf("  turn %d: prompt %llu, cached %llu (%.1f %%)\n", t + 1, static_cast<unsigned long long>(f.prompt),
                    static_cast<unsigned long long>(f.cached), f.share());
      }
      std::printf("first turns: %.1f %% of %llu prompt tokens served from the cache\n", first_turns.share(),
                  static_cast<unsigned long long>(first_turns.prompt));
      std::printf("later turns: %.1f %% (ceiling %.1f %%: only what each turn adds must be read)\n", later.share(),
                  later.prompt == 0
                      ? 0.0
                      : 100.0 - 100.0 * static_cast<double>(later.added) / static_cast<double>(later.prompt));
      std::printf("all turns:   %.1f %% of %llu prompt tokens served from the cache\n", all.share(),
                  static_cast<unsigned long long>(all.prompt));
      std::size_t reconciled = 0;
      for (auto& line : ctx.log->list()) reconciled += line.category == "session_affinity" ? 1 : 0;
      std::printf("slot pins dropped as a rewritten conversation's: %zu of %d requests\n", reconciled,
                  kSessions * turns);
    }
  }
  asio::co_spawn(ctx.executor, manager->stop(ctx, kModelId), asio::use_future).get();
  runtime.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--host-cache") {
      o.host_cache = true;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.size() > 0) o.turns = std::max(1, std::atoi(positional[0].c_str()));
  if (positional.size() > 1) o.sessions = std::max(1, std::atoi(positional[1].c_str()));
  return run(o);
}
