#pragma once
// The updater's routes: update status and forced check, install start and progress, restart; and its wiring into
// a gateway configuration.

#include <memory>

#include "context/gateway_config.hpp"
#include "update/updater.hpp"

namespace zv::update {

void register_update_routes(http::Router& router, const std::shared_ptr<context::AppCtx>& ctx,
                            const std::shared_ptr<Updater>& updater);

// Registers the routes and a start-up task that removes the executable kept by the last install. The check loop is
// started by the desktop shell once it has stored its handle
// (`Updater::start_check_loop`); without a shell the updater only answers its routes.
std::shared_ptr<Updater> wire_updater(context::GatewayConfig& config,
                                      UpdaterSettings settings = UpdaterSettings::shipped());

}  // namespace zv::update
