/*
 * Turns a dispatch aimed straight at a support-only model into a refusal for the client, and lets
 * a row of another role through by returning an empty optional. The refusal and its Live Log entry
 * share one text built from the row's own name; the name the client asked for goes only into the
 * log entry.
 */
#include "engine/support_only.hpp"

#include <fmt/format.h>

#include "context/app_ctx.hpp"
#include "log/log.hpp"

namespace zv::engine {

std::string support_only_message(std::string_view what) {
  return fmt::format(
      "'{}' is a vision-support model. Zorvane uses it automatically, on its own, to answer images for a model "
      "that can't see them \u2014 it isn't meant to be chosen as a chat or coding model, and it won't behave like "
      "one. Pick a general model instead; images will still work.",
      what);
}

std::optional<PipelineOutcome> refuse_if_support_only_dispatched_directly(context::AppCtx& ctx,
                                                                          const models::Model& row,
                                                                          std::string_view requested_name,
                                                                          context::EngineId engine) {
  if (row.role != models::ModelRole::support_only) return std::nullopt;
  std::string message = support_only_message(row.name);
  ctx.log->append({.category = log::LogCategory::Inference,
                   .status = "warn",
                   .summary = message,
                   .backend = context::engine_log_name(engine),
                   .real_model = requested_name});
  // The move has to stay after the append above, which still reads the message.
  return refused(protocol::ApiErrorKind::NotFoundError, 404, std::move(message));
}

}  // namespace zv::engine
