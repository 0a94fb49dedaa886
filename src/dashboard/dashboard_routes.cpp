/*
 * Bundles the registration of the dashboard's route groups into one callable that is run later
 * with the router and the context.
 */
#include "dashboard/dashboard_routes.hpp"

#include "dashboard/alert_routes.hpp"
#include "dashboard/log_routes.hpp"
#include "dashboard/settings_routes.hpp"
#include "dashboard/status_routes.hpp"

namespace zv::dashboard {

// The address is captured by value because the registrar outlives this call.
context::RouteRegistrar dashboard_routes(std::string update_service_url) {
  return [update_service_url](http::Router& router, const std::shared_ptr<context::AppCtx>& ctx) {
    register_log_routes(router, ctx);
    register_settings_routes(router, ctx);
    register_status_routes(router, ctx);
    register_alert_routes(router, ctx);
    register_catalog_routes(router, ctx, update_service_url);
  };
}

}  // namespace zv::dashboard
