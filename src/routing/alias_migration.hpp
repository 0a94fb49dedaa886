#pragma once
// The start-up re-key of per-model settings. Settings once stored under a local model's client alias follow the
// model through its two alias changes (aliases computed from the model id, then a dated rename) onto its current
// alias; the state file then moves everything onto stable catalog ids, and settings that belong to no model of
// this build are reported (never deleted). Every step is idempotent: a second start changes nothing.

#include <memory>
#include <string_view>

namespace zv::context {
struct AppCtx;
}

namespace zv::routing {

// Moves every per-model setting of `old_alias` onto `new_alias`, kind by kind, when `new_alias` names a catalog
// model; logs the rename when something moved. Blocking (each change is saved as it happens).
void migrate_one_local_alias(context::AppCtx& ctx, std::string_view old_alias, std::string_view new_alias);
void migrate_2026_08_13_local_alias_rename(context::AppCtx& ctx);
void audit_orphaned_per_model_state(context::AppCtx& ctx);
// The whole re-key: the computed-alias migrations, the dated rename, the move onto catalog ids, the audit.
void rekey_per_model_settings(context::AppCtx& ctx);

// The start-up task: runs the re-key once on the blocking pool.
void start_per_model_settings_rekey(const std::shared_ptr<context::AppCtx>& ctx);

}  // namespace zv::routing
