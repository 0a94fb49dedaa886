#include "dashboard/stand_in_routes.hpp"

#include <charconv>
#include <string>

#include "context/app_ctx.hpp"
#include "context/auth.hpp"

namespace zv::dashboard {

namespace asio = boost::asio;

namespace {

using Q = StandInQuery;

constexpr std::string_view kVision = "vision verification";
constexpr std::string_view kCompaction = "the compaction cache";
constexpr std::string_view kDisk = "the disk-usage report";
constexpr std::string_view kCatalog = "the catalog check";
constexpr std::string_view kMlxProvision = "MLX set-up";
constexpr std::string_view kMlxCalibration = "MLX calibration and tuning";
constexpr std::string_view kMlxServer = "the MLX engine";
constexpr std::string_view kLlamaProvision = "llama.cpp set-up";
constexpr std::string_view kLlamaCalibration = "llama.cpp calibration and tuning";
constexpr std::string_view kLlamaServer = "the llama.cpp engine";
constexpr std::string_view kMachine = "the machine profile";
constexpr std::string_view kAlerts = "alerts";

constexpr StandInRoute kStandIns[] = {
    {"GET", "/api/system/resources", kMachine, false},
    {"POST", "/api/vision/:alias/verify", kVision},
    {"GET", "/api/compaction-cache/stats", kCompaction, false},
    {"GET", "/api/compaction-cache/source/:content_hash", kCompaction},
    {"GET", "/api/disk-usage", kDisk},
    {"POST", "/api/disk-usage/reclaim/:category", kDisk},
    {"POST", "/api/disk-usage/reclaim-orphan", kDisk},
    {"POST", "/api/adapter-manifest/check", kCatalog},
    {"GET", "/api/adapter-manifest/status", kCatalog, false},
    {"GET", "/api/orphan-alerts", kAlerts},
    {"POST", "/api/orphan-alerts/dismiss", kAlerts},
    {"GET", "/api/patch-alerts", kAlerts},
    {"POST", "/api/patch-alerts/dismiss", kAlerts},
    {"POST", "/api/mlx/provision", kMlxProvision, true, Q::mlx_model_id},
    {"DELETE", "/api/mlx/provision", kMlxProvision, true, Q::mlx_model_id},
    {"POST", "/api/mlx/provision/cancel", kMlxProvision, true, Q::mlx_model_id},
    {"POST", "/api/mlx/provision/repair", kMlxProvision, true, Q::mlx_model_id},
    {"GET", "/api/mlx/provision/status", kMlxProvision, true, Q::mlx_model_id},
    {"GET", "/api/mlx/capability", kMlxCalibration, false, Q::mlx_model_id},
    {"POST", "/api/mlx/thinking-pin", kMlxServer, true, Q::mlx_model_id},
    {"POST", "/api/mlx/server/start", kMlxServer, true, Q::mlx_model_id},
    {"POST", "/api/mlx/server/stop", kMlxServer, true, Q::mlx_model_id},
    {"GET", "/api/mlx/server/status", kMlxServer},
    {"GET", "/api/mlx/server/status/all", kMlxServer},
    {"GET", "/api/mlx/cache-stats", kMlxServer, true, Q::mlx_model_id},
    {"GET", "/api/mlx/models", kMlxServer},
    {"GET", "/api/mlx/catalog", kMlxProvision},
    {"POST", "/api/llama/provision", kLlamaProvision, true, Q::llama_model_id},
    {"DELETE", "/api/llama/provision", kLlamaProvision, true, Q::llama_model_id},
    {"POST", "/api/llama/provision/cancel", kLlamaProvision, true, Q::llama_model_id},
    {"GET", "/api/llama/provision/status", kLlamaProvision, true, Q::llama_model_id},
    {"GET", "/api/llama/capability", kLlamaCalibration, false, Q::llama_model_id},
    {"POST", "/api/llama/server/start", kLlamaServer, true, Q::llama_model_id},
    {"POST", "/api/llama/server/stop", kLlamaServer, true, Q::llama_model_id},
    {"GET", "/api/llama/server/status", kLlamaServer},
    {"GET", "/api/llama/server/status/all", kLlamaServer},
    {"GET", "/api/llama/tuning", kLlamaCalibration},
    {"POST", "/api/llama/tuning", kLlamaCalibration},
    {"POST", "/api/llama/tuning/reset", kLlamaCalibration},
    {"GET", "/api/llama/tuning/model", kLlamaCalibration, true, Q::llama_model_id},
    {"POST", "/api/llama/tuning/model", kLlamaCalibration, true, Q::llama_model_id},
    {"DELETE", "/api/llama/tuning/model", kLlamaCalibration, true, Q::llama_model_id},
    {"POST", "/api/llama/calibrate", kLlamaCalibration, true, Q::llama_model_id},
    {"POST", "/api/llama/calibrate/cancel", kLlamaCalibration, true, Q::llama_model_id},
    {"GET", "/api/llama/calibration", kLlamaCalibration, true, Q::llama_model_id},
    {"GET", "/api/llama/models", kLlamaServer},
};

constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";

bool is_unsigned(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

http::Response not_available(std::string_view subsystem) {
  json::Writer w;
  w.begin_object().key("error").string(std::string(subsystem) + " is not available yet").end_object();
  return http::Response::json(501, w.take());
}

}  // namespace

std::string model_id_query_error(StandInQuery kind, const std::optional<std::string>& query) {
  if (kind == StandInQuery::none) return {};
  auto pairs = http::parse_query(query.value_or(""));
  if (!pairs) return std::string(kQueryPrefix) + "invalid percent-encoding";
  int model_ids = 0;
  int overrides = 0;
  for (const auto& [key, value] : *pairs) {
    if (key == "model_id") {
      if (++model_ids > 1) return std::string(kQueryPrefix) + "duplicate field `model_id`";
    } else if (kind == StandInQuery::llama_model_id && key == "context_override") {
      if (++overrides > 1) return std::string(kQueryPrefix) + "duplicate field `context_override`";
      if (!is_unsigned(value)) return std::string(kQueryPrefix) + "context_override: invalid digit found in string";
    }
  }
  if (model_ids == 0) return std::string(kQueryPrefix) + "missing field `model_id`";
  return {};
}

void register_stand_in_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
  for (const StandInRoute& route : kStandIns) {
    if (router.has_route(route.method, route.path)) continue;
    router.route(route.method, route.path, [ctx, route](http::Request& r) -> asio::awaitable<http::Response> {
      if (auto error = model_id_query_error(route.query, r.query); !error.empty()) {
        co_return http::rejection(400, std::move(error));
      }
      if (route.key && !context::check_gateway_auth(*ctx, r.headers)) co_return context::auth_refusal();
      co_return not_available(route.subsystem);
    });
  }
}

std::variant<std::string, http::Response> authed_model_id(context::AppCtx& ctx, StandInQuery kind,
                                                          const http::Request& request) {
  if (auto bad = model_id_query_error(kind, request.query); !bad.empty()) return http::rejection(400, bad);
  std::string id;
  const auto pairs = http::parse_query(request.query.value_or(""));
  for (const auto& [key, value] : *pairs) {
    if (key == "model_id") id = value;
  }
  if (!context::check_gateway_auth(ctx, request.headers)) return context::auth_refusal();
  return id;
}

}  // namespace zv::dashboard
