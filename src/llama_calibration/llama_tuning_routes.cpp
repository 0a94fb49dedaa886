// The llama.cpp tuning routes: the global launch tuning (read, change, reset) and one model's override (its view
// with the editor's value lists and ranges, change, clear). Every write logs one line and says when the state file
// could not be saved; the change stays in force in memory.
#include <fmt/format.h>

#include "context/auth.hpp"
#include "engine/llama/llama_args.hpp"
#include "http/router.hpp"
#include "llama_calibration/calibration_routes.hpp"
#include "llama_calibration/route_replies.hpp"
#include "log/log.hpp"
#include "settings/calibration_provenance.hpp"
#include "state/app_state.hpp"
#include "state/blocking_change.hpp"

namespace zv::llama_calibration {

namespace asio = boost::asio;
using engine::llama::LlamaModelIdQuery;
using settings::LlamaTuning;
using settings::LlamaTuningPatch;

namespace {

// Both change routes send this as "note", because new flags reach a model's server only at its
// next start. The read, reset and clear replies go without it.
constexpr std::string_view kSpawnTimeNote =
    "These are spawn-time flags — a server that is already running keeps the flags it started with until it is "
    "stopped and loaded again.";
// get_model picks between this text and the next one by the same flag it sends as "engaged", so
// the wording and the flag cannot disagree.
constexpr std::string_view kMitigationOff =
    "This engine build does not carry upstream defect #27148 (or a fix is verified present) — the configured "
    "llama_cache_ram_mib/llama_cache_idle_slots values above apply as-is.";
// The text names the `effective` member of the get_model reply and two of the tuning's fields, so
// renaming any of these means editing the text as well.
constexpr std::string_view kMitigationOn =
    "This engine build carries upstream llama.cpp defect #27148 (a cross-conversation KV cache leak). Zorvane "
    "force-disables the host-RAM prompt cache and idle-slot caching at spawn time regardless of the "
    "llama_cache_ram_mib/llama_cache_idle_slots values shown above in `effective` — those are the configured values "
    "that would apply on an unaffected build, not what this model actually spawns with.";

// Accepts any range whose elements convert to std::string_view and keeps its order, so the editor
// shows the choices in the order of the settings tables.
json::Value value_list(const auto& values) {
  json::Value list = json::Value::array();
  for (std::string_view v : values) list.push_back(std::string(v));
  return list;
}

// Only the llama_spec_type list can differ from its table: a value in force that the table lacks
// is put first, so the current setting still appears among the choices. With a table of a and b,
// an effective c gives [c, a, b], while an effective b leaves [a, b].
json::Value enum_values(const LlamaTuning& effective) {
  json::Value spec_types = value_list(settings::LLAMA_SPEC_TYPE_VALUES);
  bool listed = false;
  for (std::string_view v : settings::LLAMA_SPEC_TYPE_VALUES) listed = listed || v == effective.llama_spec_type;
  if (!listed) spec_types.insert(spec_types.begin(), effective.llama_spec_type);
  json::Value out = json::Value::object();
  out["llama_cache_type_k"] = value_list(settings::LLAMA_CACHE_TYPE_VALUES);
  out["llama_cache_type_v"] = value_list(settings::LLAMA_CACHE_TYPE_VALUES);
  out["llama_flash_attn"] = value_list(settings::LLAMA_FLASH_ATTN_VALUES);
  out["llama_spec_type"] = std::move(spec_types);
  return out;
}

// These ranges only inform the editor. The write routes do not consult them and leave accepting or
// refusing a value to the state, so a limit changed here changes only what the editor is told.
// Each entry has the form {"max": 256, "min": 1}; the cache RAM maximum is asked of the settings
// code rather than fixed here.
json::Value numeric_bounds() {
  const auto range = [](std::uint64_t max) { return json::Value{{"max", max}, {"min", 1}}; };
  json::Value out = json::Value::object();
  out["llama_batch_size"] = range(8192);
  out["llama_cache_ram_mib"] = range(settings::llama_cache_ram_mib_max());
  out["llama_cache_reuse"] = range(8192);
  out["llama_spec_draft_n_max"] = range(256);
  out["llama_threads"] = range(1024);
  out["llama_ubatch_size"] = range(8192);
  return out;
}

asio::awaitable<http::Response> get_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  // The record itself, in its declared member order.
  co_return http::Response::json(200, json::to_string(ctx->state->get_llama_tuning()));
}

// A change the state refuses ends in a 400 with its messages and no log line. An accepted one
// answers 200 with the tuning the state handed back, even when the save failed; the body then also
// has a "warning".
asio::awaitable<http::Response> set_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto patch = co_await context::AuthedJson<LlamaTuningPatch>::read(*ctx, request);
  if (!patch) co_return patch.take_refusal();
  const LlamaTuningPatch& change = patch.value();
  // The reference stays valid during the hop to the blocking pool: `patch` lives in this
  // coroutine's frame, which is kept while the co_await below is pending.
  const auto apply = [&change](state::AppState& s) { return s.set_llama_tuning(change); };
  auto update = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, apply);
  // This check has to come before update.value is dereferenced, since a refused change carries
  // messages instead of a tuning.
  if (!update.accepted()) co_return errors_reply(update.messages);
  json::Value body = json::to_value(*update.value);
  // The body is moved in and handed back, with the "warning" member if there is one, so the result
  // must be assigned or the reply would lose its content.
  body = logged_write_body(*ctx, std::move(body), update.save,
                           {.saved = "RIZE Viraro tuning updated — takes effect the next time the model is loaded",
                            .unsaved = "RIZE Viraro tuning updated in memory, but couldn't persist to disk",
                            .reply = "applied"});
  body["note"] = std::string(kSpawnTimeNote);
  co_return json_reply(200, body);
}

// A reset takes no input that could be refused, so there is no branch for error messages here and
// outcome.value is used directly.
asio::awaitable<http::Response> reset_global(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  const auto reset = [](state::AppState& s) { return s.reset_llama_tuning(); };
  auto outcome = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, reset);
  json::Value body = json::to_value(outcome.value);
  body = logged_write_body(*ctx, std::move(body), outcome.save,
                           {.saved = "RIZE Viraro tuning reset to defaults",
                            .unsaved = "RIZE Viraro tuning reset in memory, but couldn't persist to disk",
                            .reply = "reset in memory"});
  co_return json_reply(200, body);
}

// The query is judged first, then the key, then the catalog. A malformed query is therefore
// answered with 400 even without a key, while an unknown model is reported only to a caller who
// passed the key check.
asio::awaitable<http::Response> get_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto query = read_query(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  const auto& model_id = std::get<LlamaModelIdQuery>(query).model_id;
  auto spec = resolve_llama_spec(model_id);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec& model = *std::get<const models::LlamaModelSpec*>(spec);
  const auto stored = ctx->state->get_llama_tuning_override(model_id);
  const LlamaTuning effective = settings::effective_llama_tuning_for_model(*ctx->state, model);
  // The decision rests on the tag of this model's own engine build, so models on different builds
  // can get different answers. It leaves `effective` as computed above; the mitigation is reported
  // beside the configured values, not merged into them.
  const bool engaged = engine::llama::mitigation_engaged_for_tag(engine::llama::kDefect27148, model.engine_build->tag);
  json::Value mitigation{{"engaged", engaged}, {"note", std::string(engaged ? kMitigationOn : kMitigationOff)}};
  json::Value body = json::Value::object();
  body["effective"] = json::to_value(effective);
  body["enum_values"] = enum_values(effective);
  body["mitigations"] = json::Value{{"27148", std::move(mitigation)}};
  body["numeric_bounds"] = numeric_bounds();
  // Null means that nothing is stored for this model, which lets the editor tell inherited values
  // from those set for the model itself.
  body["override"] = stored ? json::to_value(*stored) : json::Value(nullptr);
  co_return json_reply(200, body);
}

// The query is refused before the body is read, but the model is looked up only afterwards, so a
// request with both an unreadable body and an unknown model gets the refusal for the body.
asio::awaitable<http::Response> set_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto query = read_query(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  auto patch = co_await context::AuthedJson<LlamaTuningPatch>::read(*ctx, request);
  if (!patch) co_return patch.take_refusal();
  const std::string model_id = std::get<LlamaModelIdQuery>(query).model_id;
  auto spec = resolve_llama_spec(model_id);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec& model = *std::get<const models::LlamaModelSpec*>(spec);
  // The base is the global tuning with the built-in preset; the earlier override is replaced whole.
  const LlamaTuning base = settings::effective_llama_tuning(ctx->state->get_llama_tuning(), model.tuning_override);
  const LlamaTuningPatch& change = patch.value();
  // All three captures refer to locals of this coroutine, which outlive the call because the
  // coroutine stays suspended until the change is done.
  const auto apply = [&model_id, &base, &change](state::AppState& s) {
    return s.set_llama_tuning_override(model_id, base, change);
  };
  auto update = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, apply);
  if (!update.accepted()) co_return errors_reply(update.messages);
  json::Value body = json::to_value(*update.value);
  // Both log texts are built up front although only one is used, because the choice between them
  // is made inside logged_write_body from the save result.
  body = logged_write_body(
      *ctx, std::move(body), update.save,
      {.saved = fmt::format(
           "Per-model RIZE Viraro tuning updated for '{}' — takes effect the next time this model is loaded", model_id),
       .unsaved = fmt::format("Per-model RIZE Viraro tuning updated for '{}' in memory, but couldn't persist to disk",
                              model_id),
       .reply = "applied"});
  body["note"] = std::string(kSpawnTimeNote);
  co_return json_reply(200, body);
}

// Clearing a model that has no override is not an error: the answer is still 200 with the same log
// line, and "removed" passes on what the state returned.
asio::awaitable<http::Response> clear_model(std::shared_ptr<context::AppCtx> ctx, http::Request& request) {
  auto query = read_query(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  if (!context::check_gateway_auth(*ctx, request.headers)) co_return context::auth_refusal();
  const std::string model_id = std::get<LlamaModelIdQuery>(query).model_id;
  auto spec = resolve_llama_spec(model_id);
  if (auto* refusal = std::get_if<http::Response>(&spec)) co_return std::move(*refusal);
  const models::LlamaModelSpec& model = *std::get<const models::LlamaModelSpec*>(spec);
  const auto clear = [&model_id](state::AppState& s) { return s.clear_llama_tuning_override(model_id); };
  auto outcome = co_await state::change_on_blocking_pool(*ctx->state, ctx->blocking_executor, clear);
  // Without an override the model falls back to the global tuning combined with its built-in
  // preset, the same formula set_model uses for its base. It is computed after the clear has
  // finished, so the reply shows what applies from now on.
  json::Value body =
      json::to_value(settings::effective_llama_tuning(ctx->state->get_llama_tuning(), model.tuning_override));
  body["removed"] = outcome.value;
  body = logged_write_body(
      *ctx, std::move(body), outcome.save,
      {.saved = fmt::format("Per-model RIZE Viraro tuning override cleared for '{}'", model_id),
       .unsaved = fmt::format(
           "Per-model RIZE Viraro tuning override cleared for '{}' in memory, but couldn't persist to disk", model_id),
       .reply = "cleared"});
  co_return json_reply(200, body);
}

}  // namespace

// The handlers take the context as a shared_ptr by value, so each running coroutine holds its own
// reference to it and does not depend on the lambda's capture. The request is passed by reference
// and must outlive the coroutine.
void register_llama_tuning_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  router.get("/api/llama/tuning", [ctx](http::Request& r) { return get_global(ctx, r); });
  router.post("/api/llama/tuning", [ctx](http::Request& r) { return set_global(ctx, r); });
  router.post("/api/llama/tuning/reset", [ctx](http::Request& r) { return reset_global(ctx, r); });
  router.get("/api/llama/tuning/model", [ctx](http::Request& r) { return get_model(ctx, r); });
  router.post("/api/llama/tuning/model", [ctx](http::Request& r) { return set_model(ctx, r); });
  router.del("/api/llama/tuning/model", [ctx](http::Request& r) { return clear_model(ctx, r); });
}

}  // namespace zv::llama_calibration
